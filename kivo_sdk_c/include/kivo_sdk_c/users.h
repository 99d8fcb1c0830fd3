/*
 * SDK users: the local users the SDK keeps (the default user and created
 * ones), each with its own parameters, hand models and calibration data, and
 * the user-data bundle, a zip file that carries one user's calibration data
 * to another machine (export, preview and import).
 *
 * Every function blocks the calling thread until the SDK is done and must
 * not be called from an SDK callback thread.
 */
#ifndef KIVO_SDK_C_USERS_H
#define KIVO_SDK_C_USERS_H

#include <stdbool.h>

#include "kivo_sdk_c/common.h"
#include "kivo_sdk_c/user_info.h"

KIVO_C_BEGIN

/*
 * A change of a user for kivo_update_user. 32 bytes, alignment 8. A NULL
 * text leaves its field unchanged; a clear flag removes the field and must
 * not come with a text for it.
 */
typedef struct KivoUserUpdate {
  const char* display_name; /* the new display name, or NULL */
  const char* description;  /* the new description, or NULL */
  const char* external_id;  /* the new external id, or NULL */
  bool clear_description;   /* remove the description */
  bool clear_external_id;   /* remove the external id */
} KivoUserUpdate;

/**
 * Creates a user. It is not made current.
 *
 * @param display_name the display name (UTF-8), trimmed; must not be empty
 *        or taken by another user.
 * @param description the description (UTF-8), or NULL for none.
 * @param external_id an id of the host's own (UTF-8), unique among the users
 *        that have one, or NULL for none.
 * @param out_user receives the new user's record, whose strings the caller
 *        frees with kivo_user_info_free; left untouched on failure.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_user or display_name
 *         or a text that is not UTF-8; KIVO_ERR_INTERNAL for a name or
 *         external id that is taken, or a registry that cannot be written.
 *
 * Threads: any thread but an SDK callback thread.
 */
KIVO_API int32_t kivo_create_user(const char* display_name, const char* description, const char* external_id,
                                  KivoUserInfo* out_user) KIVO_NOEXCEPT;

/**
 * The current user.
 *
 * @param out_user receives the record, whose strings the caller frees with
 *        kivo_user_info_free; left untouched on failure.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_user;
 *         KIVO_ERR_INTERNAL when the registry cannot be read.
 *
 * Threads: any thread but an SDK callback thread.
 */
KIVO_API int32_t kivo_current_user(KivoUserInfo* out_user) KIVO_NOEXCEPT;

/**
 * Makes a user current; the parameters of every connected device follow it.
 *
 * @param user_id the user's id ("" for the default user).
 * @param out_user receives the user's record, whose strings the caller frees
 *        with kivo_user_info_free; left untouched on failure.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or an id that is
 *         not UTF-8; KIVO_ERR_INTERNAL for an unknown user or files that
 *         cannot be read or written.
 *
 * Threads: any thread but an SDK callback thread; waits for a running export
 * or import.
 */
KIVO_API int32_t kivo_switch_user(const char* user_id, KivoUserInfo* out_user) KIVO_NOEXCEPT;

/**
 * Makes the default user current, as kivo_switch_user does for its id.
 *
 * @param out_user receives the default user's record, whose strings the
 *        caller frees with kivo_user_info_free; left untouched on failure.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out_user;
 *         KIVO_ERR_INTERNAL for files that cannot be read or written.
 *
 * Threads: any thread but an SDK callback thread; waits for a running export
 * or import.
 */
KIVO_API int32_t kivo_switch_to_default_user(KivoUserInfo* out_user) KIVO_NOEXCEPT;

/**
 * Changes a user's display name, description or external id.
 *
 * @param user_id the user's id; the default user cannot be changed.
 * @param update the change; its texts are read during the call only.
 * @param out_user receives the changed record, whose strings the caller frees
 *        with kivo_user_info_free; left untouched on failure.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument, a text that is
 *         not UTF-8, or a text given together with its clear flag (nothing
 *         is changed); KIVO_ERR_INTERNAL for an unknown or default user, a
 *         name or external id that is taken, or a registry that cannot be
 *         written.
 *
 * Threads: any thread but an SDK callback thread.
 */
KIVO_API int32_t kivo_update_user(const char* user_id, const KivoUserUpdate* update,
                                  KivoUserInfo* out_user) KIVO_NOEXCEPT;

/**
 * Deletes a user with all of its files. When it was current, the default
 * user becomes current.
 *
 * @param user_id the user's id; the default user cannot be deleted.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL id or one that is not
 *         UTF-8; KIVO_ERR_INTERNAL for an unknown or default user or files
 *         that cannot be changed.
 *
 * Threads: any thread but an SDK callback thread; waits for a running export
 * or import.
 */
KIVO_API int32_t kivo_delete_user(const char* user_id) KIVO_NOEXCEPT;

/**
 * Every user, the default user first, in the registry's order.
 *
 * @param out_users receives a new array of *out_count records, which the
 *        caller frees with kivo_user_info_array_free; left untouched on
 *        failure.
 * @param out_count receives the number of records.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL out parameter;
 *         KIVO_ERR_INTERNAL when the registry cannot be read or a field
 *         holds a NUL byte.
 *
 * Threads: any thread but an SDK callback thread.
 */
KIVO_API int32_t kivo_list_users(KivoUserInfo** out_users, size_t* out_count) KIVO_NOEXCEPT;

/**
 * Frees the strings of a record filled by this family and sets them to NULL;
 * the record itself stays the caller's. A second call does nothing.
 *
 * @param info the record, or NULL (nothing happens).
 *
 * Threads: any thread.
 */
KIVO_API void kivo_user_info_free(KivoUserInfo* info) KIVO_NOEXCEPT;

/**
 * Frees an array from kivo_list_users: every record's strings, then the
 * array.
 *
 * @param array the array, or NULL (nothing happens).
 * @param count its number of records as kivo_list_users gave it; 0 does
 *        nothing.
 *
 * Threads: any thread.
 */
KIVO_API void kivo_user_info_array_free(KivoUserInfo* array, size_t count) KIVO_NOEXCEPT;

/**
 * Writes a user's calibration data (hand models and, per glove, the contact
 * model, the tactile sensitivity and the newest complete calibration run) as
 * a bundle. An existing file at the path is replaced only once the new
 * bundle is complete.
 *
 * @param user_id the user's id ("" for the default user).
 * @param export_path the bundle's path (UTF-8), ending in ".zip"; missing
 *        directories are created.
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL argument or one that is
 *         not UTF-8; KIVO_ERR_INVALID_DATA for an unsafe device name;
 *         KIVO_ERR_INTERNAL for an unknown user, a user without data, a
 *         path not ending in ".zip" or a file that cannot be written.
 *
 * Threads: any thread but an SDK callback thread; exports, imports and user
 * changes run one at a time.
 */
KIVO_API int32_t kivo_user_data_export(const char* user_id, const char* export_path) KIVO_NOEXCEPT;

/**
 * Imports a bundle into the user that owns it (created when unknown, never
 * made current). The whole bundle is checked before anything is written;
 * then each component replaces its own kind of the user's data.
 *
 * @param bundle_path the bundle's path (UTF-8).
 * @return KIVO_OK; KIVO_ERR_INVALID_ARG for a NULL path or one that is not
 *         UTF-8; KIVO_ERR_NOT_FOUND for a missing bundle;
 *         KIVO_ERR_INVALID_DATA for a bundle that fails a check;
 *         KIVO_ERR_INTERNAL for other failures, which keep the components
 *         imported before them.
 *
 * Threads: any thread but an SDK callback thread; exports, imports and user
 * changes run one at a time.
 */
KIVO_API int32_t kivo_user_data_import(const char* bundle_path) KIVO_NOEXCEPT;

/**
 * Checks a bundle as kivo_user_data_import does, without importing it and
 * without writing anything of the SDK's.
 *
 * @param bundle_path the bundle's path (UTF-8).
 * @return KIVO_OK when the bundle would import; otherwise the status
 *         kivo_user_data_import would give for its checks.
 *
 * Threads: any thread but an SDK callback thread; runs at once, also during
 * an export or import.
 */
KIVO_API int32_t kivo_user_data_preview(const char* bundle_path) KIVO_NOEXCEPT;

KIVO_C_END

#endif /* KIVO_SDK_C_USERS_H */
