/* The mods page's view of the mod catalog: a table of C functions and the
 * fixed-size records they fill. The mod runtime owns the one table
 * (TarvelV4::mod_runtime_launcher_provider); the host hands its address to
 * the launcher in the configuration record. Member order, member types,
 * record field order, widths and capacities are a contract between the two
 * sides; both sides clear a record before a get.
 *
 * Every function member takes `user` first. Texts are NUL-terminated UTF-8
 * byte strings (paths too), indexes signed 32-bit; int results are 1 for
 * success and 0 for failure unless a count is returned. Record texts are cut
 * to their capacity minus one and always terminated. */
#ifndef LAUNCHER_RECOMP_LAUNCHER_MODS_H
#define LAUNCHER_RECOMP_LAUNCHER_MODS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RecompLauncherCModAuthorLink {
  char name[64];
  char url[256];
} RecompLauncherCModAuthorLink;

/* One package, shown with its selected version. */
typedef struct RecompLauncherCModPackage {
  char id[96];
  char version[32];
  char name[128];
  char author[96];
  RecompLauncherCModAuthorLink author_links[8]; /* manifest order, at most 8 */
  int32_t author_link_count;
  char description[512];
  char license[64];
  char source_name[128];
  char source_url[256];
  char notice[256];     /* printed under the row while has_notice is set */
  int32_t enabled;      /* a feature of the selected version is enabled */
  int32_t option_count; /* options of the selected version, over all its features */
  int32_t removable;    /* installed by the user and not enabled */
  int32_t has_notice;
} RecompLauncherCModPackage;

/* kind: 0 boolean ("true"/"false"), 1 choice, 2 integer, 3 free text. */
typedef struct RecompLauncherCModOption {
  char id[96];
  char label[128];
  char description[512];
  char group[96];
  char value[128];
  char default_value[128];
  uint32_t kind;
  int64_t min;
  int64_t max;
  int64_t step;
  int32_t choice_count;
  int32_t disabled; /* a controlling option switches this one off */
} RecompLauncherCModOption;

typedef struct RecompLauncherCModChoice {
  char value[128];
  char label[128];
} RecompLauncherCModChoice;

typedef struct RecompLauncherCModVersion {
  char version[32];
  int32_t selected;
  int32_t removable;
} RecompLauncherCModVersion;

/* One feature of a package's selected version. */
typedef struct RecompLauncherCModFeature {
  char feature_id[96];
  char package_id[96];
  char package_version[32];
  char package_name[128];
  char name[128];
  char author[96]; /* the feature's own, else the package's */
  RecompLauncherCModAuthorLink author_links[8];
  int32_t author_link_count;
  char description[512];
  char source_name[128];
  char source_url[256];
  char group[96];
  char status[256]; /* first diagnostic of the preview plan about this feature */
  int32_t enabled;
  int32_t option_count;
  int32_t has_diagnostic;
  int32_t camera_input;
  int32_t hidden;
  int32_t channel; /* 0 stable, 1 experimental, 2 developer */
} RecompLauncherCModFeature;

typedef struct RecompLauncherCModDiagnostic {
  int32_t severity;
  char resource[192]; /* the contested resource key, e.g. "plugin:" and an id */
  char message[512];
  char related_package_id[96];
  char related_feature_id[96];
} RecompLauncherCModDiagnostic;

/* A file or folder of a feature that the user picks. */
typedef struct RecompLauncherCModResource {
  char id[96];
  char label[128];
  char description[512];
  char path[1024];
  char status[256]; /* "Not selected", "Selected" or "Selected path is missing" */
  char file_patterns[128];
  char file_description[128];
  uint32_t required;
  uint32_t valid;
  char format[64]; /* "file", "directory" or "folder" */
} RecompLauncherCModResource;

typedef struct RecompLauncherCModProvider {
  void* user;                                                                            /*  1 */
  int (*package_count)(void* user);                                                      /*  2 */
  int (*package_get)(void* user, int index, RecompLauncherCModPackage* out);             /*  3 */
  int (*option_get)(void* user, const char* package_id, int index, RecompLauncherCModOption* out); /* 4 */
  int (*choice_get)(void* user, const char* package_id, const char* option_id, int index,
                    RecompLauncherCModChoice* out);                                      /*  5 */
  int (*version_count)(void* user, const char* package_id);                              /*  6 */
  int (*version_get)(void* user, const char* package_id, int index, RecompLauncherCModVersion* out); /* 7 */
  int (*install)(void* user, const char* archive_path);                                  /*  8 */
  int (*remove)(void* user, const char* package_id, const char* version);                /*  9 */
  int (*enable)(void* user, const char* package_id, int enabled);                        /* 10 */
  int (*select)(void* user, const char* package_id, const char* version);                /* 11 */
  int (*set_option)(void* user, const char* package_id, const char* option_id, const char* value); /* 12 */
  int (*commit)(void* user, const char* disc_path);                                      /* 13 */
  const char* (*error)(void* user);                                                      /* 14 */
  int (*feature_count)(void* user);                                                      /* 15 */
  int (*feature_get)(void* user, int index, RecompLauncherCModFeature* out);             /* 16 */
  int (*feature_option_get)(void* user, const char* package_id, const char* feature_id, int index,
                            RecompLauncherCModOption* out);                              /* 17 */
  int (*feature_choice_get)(void* user, const char* package_id, const char* feature_id,
                            const char* option_id, int index, RecompLauncherCModChoice* out); /* 18 */
  int (*feature_enable)(void* user, const char* package_id, const char* feature_id, int enabled); /* 19 */
  int (*feature_set_option)(void* user, const char* package_id, const char* feature_id,
                            const char* option_id, const char* value);                   /* 20 */
  int (*diagnostic_count)(void* user, const char* package_id, const char* feature_id);   /* 21 */
  int (*diagnostic_get)(void* user, const char* package_id, const char* feature_id, int index,
                        RecompLauncherCModDiagnostic* out);                              /* 22 */
  const char* package_extension;        /* 23 null: ".psxmod" */
  const char* package_file_description; /* 24 null: the launcher's own text */
  int (*commit_netplay)(void* user, const char* disc_path);                              /* 25 */
  int (*feature_resource_count)(void* user, const char* package_id, const char* feature_id); /* 26 */
  int (*feature_resource_get)(void* user, const char* package_id, const char* feature_id, int index,
                              RecompLauncherCModResource* out);                          /* 27 */
  int (*feature_resource_set_path)(void* user, const char* package_id, const char* feature_id,
                                   const char* resource_id, const char* path);           /* 28 */
  int (*load_problem_count)(void* user);                                                 /* 29 */
  int (*load_problem_get)(void* user, int index, RecompLauncherCModDiagnostic* out);     /* 30 */
} RecompLauncherCModProvider;

/* The layout both sides are built against. */
#ifdef __cplusplus
#define RECOMP_LAUNCHER_MODS_ASSERT static_assert
#else
#define RECOMP_LAUNCHER_MODS_ASSERT _Static_assert
#endif
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModAuthorLink) == 320, "author link layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModPackage) == 4148, "package layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModPackage, author_link_count) == 2912, "package layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModPackage, enabled) == 4132, "package layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModOption) == 1128, "option layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModOption, kind) == 1088, "option layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModOption, min) == 1096, "option layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModOption, choice_count) == 1120, "option layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModChoice) == 256, "choice layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModVersion) == 40, "version layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModFeature) == 4412, "feature layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModFeature, author_links) == 576, "feature layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModFeature, status) == 4132, "feature layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModFeature, channel) == 4408, "feature layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModDiagnostic) == 900, "diagnostic layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModDiagnostic, related_package_id) == 708, "diagnostic layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModResource) == 2344, "resource layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModResource, required) == 2272, "resource layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModResource, format) == 2280, "resource layout");
RECOMP_LAUNCHER_MODS_ASSERT(sizeof(RecompLauncherCModProvider) == 30 * sizeof(void*), "provider layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModProvider, package_extension) == 22 * sizeof(void*),
                            "provider layout");
RECOMP_LAUNCHER_MODS_ASSERT(offsetof(RecompLauncherCModProvider, load_problem_get) == 29 * sizeof(void*),
                            "provider layout");
#undef RECOMP_LAUNCHER_MODS_ASSERT

#ifdef __cplusplus
}
#endif

#endif
