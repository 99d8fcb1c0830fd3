"""The users family from Python through ctypes: records laid out as the
library's, users created, listed and freed, and a user's data exported on one
HOME, then previewed and imported by a second process on another HOME.

    python3 users_ctypes_test.py LIBKIVO_SDK_C WORK_DIR

Exits 0 when every check holds; prints each failed check otherwise. The
second process is this script again: users_ctypes_test.py --import LIB HOME BUNDLE USER_ID.
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys

from kivo_ctypes_common import check, last_error, report


class KivoUserInfo(ctypes.Structure):
    _fields_ = [
        ("user_id", ctypes.c_char_p),
        ("display_name", ctypes.c_char_p),
        ("description", ctypes.c_char_p),
        ("external_id", ctypes.c_char_p),
        ("is_default", ctypes.c_bool),
        ("created_at", ctypes.c_char_p),
        ("updated_at", ctypes.c_char_p),
    ]


class KivoUserUpdate(ctypes.Structure):
    _fields_ = [
        ("display_name", ctypes.c_char_p),
        ("description", ctypes.c_char_p),
        ("external_id", ctypes.c_char_p),
        ("clear_description", ctypes.c_bool),
        ("clear_external_id", ctypes.c_bool),
    ]


def load(path):
    lib = ctypes.CDLL(path)
    info_p = ctypes.POINTER(KivoUserInfo)
    for name, args in [
        ("kivo_create_user", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, info_p]),
        ("kivo_current_user", [info_p]),
        ("kivo_update_user", [ctypes.c_char_p, ctypes.POINTER(KivoUserUpdate), info_p]),
        ("kivo_list_users", [ctypes.POINTER(info_p), ctypes.POINTER(ctypes.c_size_t)]),
        ("kivo_user_data_export", [ctypes.c_char_p, ctypes.c_char_p]),
        ("kivo_user_data_import", [ctypes.c_char_p]),
        ("kivo_user_data_preview", [ctypes.c_char_p]),
    ]:
        getattr(lib, name).argtypes = args
        getattr(lib, name).restype = ctypes.c_int32
    lib.kivo_user_info_free.argtypes = [info_p]
    lib.kivo_user_info_free.restype = None
    lib.kivo_user_info_array_free.argtypes = [info_p, ctypes.c_size_t]
    lib.kivo_user_info_array_free.restype = None
    lib.kivo_last_error.argtypes = []
    lib.kivo_last_error.restype = ctypes.c_char_p
    return lib


def list_users(lib):
    """(user_id, display_name, is_default) of every user, the array freed."""
    users, count = ctypes.POINTER(KivoUserInfo)(), ctypes.c_size_t()
    rc = lib.kivo_list_users(ctypes.byref(users), ctypes.byref(count))
    check(rc == 0, "list users: %d %s" % (rc, last_error(lib)))
    out = [(users[i].user_id.decode(), users[i].display_name.decode(), users[i].is_default) for i in range(count.value)]
    lib.kivo_user_info_array_free(users, count)
    return out


def set_home(home, tmp):
    os.makedirs(home, exist_ok=True)
    os.makedirs(tmp, exist_ok=True)
    os.environ["HOME"] = home
    os.environ["TMPDIR"] = tmp


def alice_hand_model():
    """A left hand model the SDK's IK takes: the built-in one, marked as Alice's."""
    here = os.path.dirname(os.path.abspath(__file__))
    builtin = os.path.join(here, "..", "..", "..", "kivo_sdk", "src", "devices", "kivo_glove", "assets", "left_hand.urdf")
    with open(builtin) as f:
        return f.read() + "\n<!-- alice -->\n"


def second_process(lib_path, home, bundle, user_id):
    """On another HOME: preview and import, then the imported user and model."""
    set_home(home, os.path.join(home, "tmp"))
    lib = load(lib_path)
    rc = lib.kivo_user_data_preview(bundle.encode())
    check(rc == 0, "preview: %d %s" % (rc, last_error(lib)))
    rc = lib.kivo_user_data_import(bundle.encode())
    check(rc == 0, "import: %d %s" % (rc, last_error(lib)))
    check((user_id, "Alice", False) in list_users(lib), "the owner is registered")
    model = os.path.join(home, ".kivo", "sdk", "users", user_id, "models", "left_hand.urdf")
    check(os.path.isfile(model) and open(model).read() == alice_hand_model(), "the hand model is imported")
    current = KivoUserInfo()
    check(lib.kivo_current_user(ctypes.byref(current)) == 0 and current.user_id == b"", "not made current")
    lib.kivo_user_info_free(ctypes.byref(current))
    check(os.listdir(os.path.join(home, "tmp")) == [], "no staging directory left")


def main():
    if sys.argv[1] == "--import":
        second_process(*sys.argv[2:6])
        return
    lib_path, work = sys.argv[1], sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    set_home(os.path.join(work, "home_a"), os.path.join(work, "tmp"))
    lib = load(lib_path)
    check(ctypes.sizeof(KivoUserInfo) == 56 and ctypes.alignment(KivoUserInfo) == 8, "KivoUserInfo layout")
    check(ctypes.sizeof(KivoUserUpdate) == 32 and KivoUserUpdate.clear_external_id.offset == 25, "KivoUserUpdate layout")

    alice = KivoUserInfo()
    rc = lib.kivo_create_user(b"Alice", None, None, ctypes.byref(alice))
    check(rc == 0, "create: %d %s" % (rc, last_error(lib)))
    user_id = alice.user_id.decode()
    check(re.fullmatch(r"u_[0-9a-f]{32}", user_id) is not None, "user id " + user_id)
    check(alice.description is None and alice.external_id is None, "no description, no external id")
    check(not alice.is_default and alice.created_at == alice.updated_at, "not default, times equal")
    lib.kivo_user_info_free(ctypes.byref(alice))
    check(alice.user_id is None, "freed fields are NULL")
    lib.kivo_user_info_free(ctypes.byref(alice))

    rc = lib.kivo_create_user(b"Bob", None, None, None)
    check(rc == -1 and last_error(lib) == "kivo_create_user: NULL out_user", "NULL out_user: %d" % rc)
    update = KivoUserUpdate(None, b"x", None, True, False)
    out = KivoUserInfo()
    rc = lib.kivo_update_user(user_id.encode(), ctypes.byref(update), ctypes.byref(out))
    check(rc == -1 and last_error(lib) == "kivo_update_user: description and clear_description are mutually exclusive",
          "description with clear_description: %d" % rc)

    users = list_users(lib)
    check(users == [("", "Default", True), (user_id, "Alice", False)], "listed: %r" % users)

    model = os.path.join(work, "home_a", ".kivo", "sdk", "users", user_id, "models", "left_hand.urdf")
    os.makedirs(os.path.dirname(model))
    with open(model, "w") as f:
        f.write(alice_hand_model())
    rc = lib.kivo_user_data_export(user_id.encode(), os.path.join(work, "out.txt").encode())
    check(rc == -99 and last_error(lib) == "Internal error: export path must end in .zip", "out.txt: %d" % rc)
    bundle = os.path.join(work, "alice.zip")
    rc = lib.kivo_user_data_export(user_id.encode(), bundle.encode())
    check(rc == 0, "export: %d %s" % (rc, last_error(lib)))

    child = subprocess.run([sys.executable, os.path.abspath(__file__), "--import", lib_path,
                            os.path.join(work, "home_b"), bundle, user_id])
    check(child.returncode == 0, "the second process: %d" % child.returncode)


if __name__ == "__main__":
    main()
    sys.exit(report())
