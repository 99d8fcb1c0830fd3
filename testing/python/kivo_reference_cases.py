"""The C++ side of a reference check: runs one test of a test program that
writes its cases (inputs and the library's results) to a JSON file named by an
environment variable, and loads what it wrote."""
import json
import os
import subprocess


def write_and_load(program, work, file_name, env_name, gtest_filter, inputs=None, input_env=None):
    """Runs `program --gtest_filter=gtest_filter` with `env_name` naming
    work/file_name, and returns the file's JSON value. A file left from an
    earlier run is removed first, so a test that writes nothing fails here.

    With `inputs` (a JSON value the script made) and `input_env`, the inputs
    are written to work/<file_name stem>.in.json first and `input_env` names
    that file: the program computes its results on the script's own cases."""
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, file_name)
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, **{env_name: out})
    if inputs is not None:
        path = os.path.join(work, os.path.splitext(file_name)[0] + ".in.json")
        with open(path, "w") as f:
            json.dump(inputs, f, allow_nan=True)
        env[input_env] = path
    subprocess.run([program, "--gtest_filter=" + gtest_filter], env=env, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)
