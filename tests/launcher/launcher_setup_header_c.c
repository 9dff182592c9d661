/* The setup and settings headers compile as C. */
#include "launcher/launcher_settings.h"
#include "launcher/launcher_setup.h"

int launcher_setup_header_compiles_as_c(void);
int launcher_setup_header_compiles_as_c(void) {
  return launcher_job_worker_active() + lps_streq_ci("a", "A");
}
