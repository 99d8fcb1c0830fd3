"""The C++ side of a reference check: runs one test of a test program that
writes its cases (inputs and the library's results) to a JSON file named by an
environment variable, and loads what it wrote."""
import json
import os
import subprocess


def write_and_load(program, work, file_name, env_name, gtest_filter):
    """Runs `program --gtest_filter=gtest_filter` with `env_name` naming
    work/file_name, and returns the file's JSON value. A file left from an
    earlier run is removed first, so a test that writes nothing fails here."""
    os.makedirs(work, exist_ok=True)
    out = os.path.join(work, file_name)
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, **{env_name: out})
    subprocess.run([program, "--gtest_filter=" + gtest_filter], env=env, check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)
