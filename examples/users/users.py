"""SDK users and their data bundles: creates a user, gives it a glove setting
(the tactile contact sensitivity), exports its data as a bundle, deletes the
user, imports the bundle and finds the user and its setting back. Users live
under ~/.kivo; the example deletes its user at the end.

    KIVO_SDK_LIB=.../libkivo_sdk_c.so python3 users.py 127.0.0.1:47911 [ada.zip]
"""

import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kivo import P, UserInfo, check, close, connect, declare, lib, main  # noqa: E402


s, vp = ctypes.c_char_p, ctypes.c_void_p
declare("kivo_create_user", ctypes.c_int32, s, s, s, P(UserInfo))
declare("kivo_switch_user", ctypes.c_int32, s, P(UserInfo))
declare("kivo_delete_user", ctypes.c_int32, s)
declare("kivo_list_users", ctypes.c_int32, P(P(UserInfo)), P(ctypes.c_size_t))
declare("kivo_user_info_free", None, P(UserInfo))
declare("kivo_user_info_array_free", None, P(UserInfo), ctypes.c_size_t)
declare("kivo_user_data_export", ctypes.c_int32, s, s)
declare("kivo_user_data_import", ctypes.c_int32, s)
declare("kivo_user_data_preview", ctypes.c_int32, s)
declare("kivo_glove_get_tactile_binary_sensitivity", ctypes.c_int32, vp, P(ctypes.c_double))
declare("kivo_glove_set_tactile_binary_sensitivity", ctypes.c_int32, vp, ctypes.c_double)


def print_users(when):
    users, count = P(UserInfo)(), ctypes.c_size_t()
    check(lib.kivo_list_users(ctypes.byref(users), ctypes.byref(count)), "kivo_list_users")
    names = [users[i].display_name.decode() for i in range(count.value)]
    lib.kivo_user_info_array_free(users, count)
    print(f"{when}: {len(names)} user(s): " + " ".join(f'"{n}"' for n in names))


def switch_and_show(dev, user_id):
    """Makes the user current; returns the glove's sensitivity it has."""
    user, sensitivity = UserInfo(), ctypes.c_double()
    check(lib.kivo_switch_user(user_id, ctypes.byref(user)), "kivo_switch_user")
    name = user.display_name.decode()
    lib.kivo_user_info_free(ctypes.byref(user))
    check(lib.kivo_glove_get_tactile_binary_sensitivity(dev, ctypes.byref(sensitivity)), "get sensitivity")
    print(f'current user "{name}": tactile sensitivity {sensitivity.value:.2f}')
    return sensitivity.value


def round_trip(dev, user_id, bundle):
    switch_and_show(dev, user_id)
    check(lib.kivo_glove_set_tactile_binary_sensitivity(dev, 1.8), "set sensitivity")
    switch_and_show(dev, user_id)
    check(lib.kivo_user_data_export(user_id, bundle), "kivo_user_data_export")
    print(f"exported the user's data to {bundle.decode()}")
    switch_and_show(dev, b"")  # the default user
    check(lib.kivo_delete_user(user_id), "kivo_delete_user")
    print_users("after the delete")
    check(lib.kivo_user_data_preview(bundle), "kivo_user_data_preview")
    check(lib.kivo_user_data_import(bundle), "kivo_user_data_import")
    print_users("after the import")
    if abs(switch_and_show(dev, user_id) - 1.8) > 0.01:  # stored in single precision
        print("the imported user's sensitivity is not 1.80", file=sys.stderr)
        return False
    return True


def run(address, bundle="ada.zip"):
    dev = connect(address, "glove")
    try:
        ada = UserInfo()
        check(lib.kivo_create_user(b"Ada", b"example user", None, ctypes.byref(ada)), "kivo_create_user")
        user_id = ada.user_id  # a copy: bytes
        lib.kivo_user_info_free(ctypes.byref(ada))
        print(f'created user "Ada" ({user_id.decode()})')
        try:
            return round_trip(dev, user_id, bundle.encode())
        finally:
            # Leave ~/.kivo as it was: back to the default user, without Ada.
            switch_and_show(dev, b"")
            check(lib.kivo_delete_user(user_id), "kivo_delete_user")
    finally:
        close(dev)


main(run, "users.py IP:PORT [BUNDLE.zip]", 1, 2)
