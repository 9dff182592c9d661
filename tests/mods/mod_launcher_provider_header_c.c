/* The mod provider's header compiles as C, with its layout checks. */
#include "launcher/recomp_launcher_mods.h"

int mod_launcher_provider_header_c_feature_size(void) { return (int)sizeof(RecompLauncherCModFeature); }
