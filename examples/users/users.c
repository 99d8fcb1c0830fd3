/* SDK users and their data bundles: creates a user, gives it a glove setting
 * (the tactile contact sensitivity), exports its data as a bundle, deletes the
 * user, imports the bundle and finds the user and its setting back. Users live
 * under ~/.kivo; the example deletes its user at the end.
 *   usage: users 127.0.0.1:47911 [ada.zip] */
#include <stdio.h>
#include <string.h>

#include "kivo_sdk_c.h"

static int fail(const char* step, int32_t status) {
  const char* why = kivo_last_error();
  fprintf(stderr, "%s failed (%d): %s\n", step, (int)status, why ? why : "no message");
  return 1;
}

/* Prints every user; returns the status of the listing. */
static int32_t print_users(const char* when) {
  KivoUserInfo* users = NULL;
  size_t count = 0;
  int32_t st = kivo_list_users(&users, &count);
  if (st != KIVO_OK) return st;
  printf("%s: %zu user(s):", when, count);
  for (size_t i = 0; i < count; ++i) printf(" \"%s\"", users[i].display_name);
  printf("\n");
  kivo_user_info_array_free(users, count);
  return KIVO_OK;
}

/* Makes the user current and prints the glove's sensitivity it has. */
static int32_t switch_and_show(KivoDevice* dev, const char* user_id) {
  KivoUserInfo user;
  int32_t st = kivo_switch_user(user_id, &user);
  if (st != KIVO_OK) return st;
  double sensitivity = 0.0;
  st = kivo_glove_get_tactile_binary_sensitivity(dev, &sensitivity);
  if (st == KIVO_OK) printf("current user \"%s\": tactile sensitivity %.2f\n", user.display_name, sensitivity);
  kivo_user_info_free(&user);
  return st;
}

static int run(KivoDevice* dev, const char* user_id, const char* bundle) {
  int32_t st;
  if ((st = switch_and_show(dev, user_id)) != KIVO_OK) return fail("switch to the new user", st);
  if ((st = kivo_glove_set_tactile_binary_sensitivity(dev, 1.8)) != KIVO_OK) return fail("set sensitivity", st);
  if ((st = switch_and_show(dev, user_id)) != KIVO_OK) return fail("read sensitivity", st);

  if ((st = kivo_user_data_export(user_id, bundle)) != KIVO_OK) return fail("kivo_user_data_export", st);
  printf("exported the user's data to %s\n", bundle);
  if ((st = switch_and_show(dev, "")) != KIVO_OK) return fail("switch to the default user", st);
  if ((st = kivo_delete_user(user_id)) != KIVO_OK) return fail("kivo_delete_user", st);
  if ((st = print_users("after the delete")) != KIVO_OK) return fail("kivo_list_users", st);

  if ((st = kivo_user_data_preview(bundle)) != KIVO_OK) return fail("kivo_user_data_preview", st);
  if ((st = kivo_user_data_import(bundle)) != KIVO_OK) return fail("kivo_user_data_import", st);
  if ((st = print_users("after the import")) != KIVO_OK) return fail("kivo_list_users", st);
  if ((st = switch_and_show(dev, user_id)) != KIVO_OK) return fail("switch to the imported user", st);
  double sensitivity = 0.0;
  kivo_glove_get_tactile_binary_sensitivity(dev, &sensitivity);
  if (sensitivity < 1.79 || sensitivity > 1.81) { /* stored in single precision */
    fprintf(stderr, "the imported user's sensitivity is %.2f, not 1.80\n", sensitivity);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: users IP:PORT [BUNDLE.zip]\n");
    return 2;
  }
  kivo_init(NULL);
  KivoConnectOptions options;
  kivo_connect_options_default(&options);
  options.enable_bridge = false;
  const KivoConnectTarget target = {1, argv[1]};
  KivoDevice* dev = NULL;
  int32_t st = kivo_connect(&target, "glove", &options, &dev);
  if (st != KIVO_OK) return fail("kivo_connect", st);

  int rc = 1;
  KivoUserInfo ada;
  if ((st = kivo_create_user("Ada", "example user", NULL, &ada)) != KIVO_OK) {
    fail("kivo_create_user", st);
  } else {
    printf("created user \"%s\" (%s)\n", ada.display_name, ada.user_id);
    rc = run(dev, ada.user_id, argc == 3 ? argv[2] : "ada.zip");
    /* Leave ~/.kivo as it was: back to the default user, without Ada. */
    KivoUserInfo current = {0};
    if ((st = kivo_switch_to_default_user(&current)) != KIVO_OK) rc = fail("kivo_switch_to_default_user", st);
    kivo_user_info_free(&current);
    if ((st = kivo_delete_user(ada.user_id)) != KIVO_OK && rc == 0) rc = fail("kivo_delete_user", st);
    kivo_user_info_free(&ada);
  }
  st = kivo_dev_disconnect(dev);
  kivo_dev_release(dev);
  kivo_shutdown();
  if (st != KIVO_OK) return fail("kivo_dev_disconnect", st);
  return rc;
}
