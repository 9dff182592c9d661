/* The guest test programs run without the setup and code-generation host:
 * their dispatch units' code-generation forwarders find nothing to apply,
 * relaunch or forward. */
#include <stdint.h>

struct RecompLauncherCConfig;

uint8_t tarvel_codegen_host_apply(struct RecompLauncherCConfig *config, const char *const *texts) {
  (void)config;
  (void)texts;
  return 0;
}

void tarvel_codegen_host_relaunch_or_exit(const char *disc_path) { (void)disc_path; }

void tarvel_codegen_host_forward_if_built(const char *const *texts, uint32_t argc, char **argv) {
  (void)texts;
  (void)argc;
  (void)argv;
}
