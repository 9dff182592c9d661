/* The launcher's shell around the model: the platform window record, the
 * views' frame loop and the bindings load that the entry point drives, and
 * the seam through which tests put a stand-in window and loop in their
 * place. Compiles as C and as C++. */
#ifndef VOR_LAUNCHER_SHELL_H
#define VOR_LAUNCHER_SHELL_H

#include <stdint.h>

#include "launcher/launcher_model.h"
#include "launcher/recomp_launcher.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;
struct SDL_GLContextState;

/* One launcher window, owned by the caller of the entry point. */
typedef struct LauncherPlatform {
  struct SDL_Window* window;          /* null until opened, null again after close */
  struct SDL_GLContextState* context;
  int32_t width, height;              /* logical units */
  int32_t pixel_width, pixel_height;  /* drawable pixels */
  float scale;                        /* display scale; 0 or less is stored as 1 */
} LauncherPlatform;

/* The window (1 opened, 0 failed with the record zeroed), its icon, its
 * teardown, and the quit switch (initially on: closing quits SDL). */
int launcher_platform_open(LauncherPlatform* platform, const char* title, int width, int height);
void launcher_platform_set_icon(LauncherPlatform* platform, const char* image_path);
void launcher_platform_close(LauncherPlatform* platform);
void launcher_platform_set_quit_sdl(int quit);
/* Re-reads the five metrics (nothing for a null platform or window); swaps
 * the window's buffers (nothing without a window). */
void launcher_platform_refresh_metrics(LauncherPlatform* platform);
void launcher_platform_present(LauncherPlatform* platform);

/* ---- Images and textures -------------------------------------------------------
 * Image files decoded to 4 bytes a pixel (R, G, B, A), and OpenGL textures
 * made from them for the views. Failures are silent: null, or a texture
 * with id 0. The texture calls need the launcher's context current. */
typedef struct LauncherTexture {
  uint32_t id; /* OpenGL texture name, 0 for none */
  int32_t width, height;
} LauncherTexture;

/* Null for a null or empty path, a file that is not a readable image, or a
 * width or height of 0 or less. Either out pointer may be null. */
unsigned char* launcher_image_load_rgba(const char* path, int* width, int* height);
void launcher_image_free(unsigned char* pixels);
/* Both return the texture argument. With a colour key, every pixel whose red,
 * green and blue each lie within tolerance (negative: 0) of the top-left
 * pixel's becomes transparent. */
LauncherTexture* launcher_texture_load(LauncherTexture* texture, const char* path);
LauncherTexture* launcher_texture_load_colorkey(LauncherTexture* texture, const char* path, int tolerance);
void launcher_texture_free(LauncherTexture* texture);

/* The views' frame loop: runs until the model's result is non-zero and
 * returns it (closing the window sets 2). */
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme);

/* The bindings layer: stores both paths and loads the bindings files. */
void launcher_binds_load(LauncherModel* model, const char* config_path, const char* keybinds_path);

/* ---- Test seam --------------------------------------------------------------
 * What the entry point calls for the window, the loop and the bindings;
 * null members (or a null record) restore the functions above. */
typedef struct LauncherShellHooks {
  int (*platform_open)(LauncherPlatform* platform, const char* title, int width, int height);
  void (*platform_set_icon)(LauncherPlatform* platform, const char* image_path);
  void (*platform_close)(LauncherPlatform* platform);
  int (*backend_run)(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme);
  void (*binds_load)(LauncherModel* model, const char* config_path, const char* keybinds_path);
} LauncherShellHooks;

void launcher_shell_set_hooks(const LauncherShellHooks* hooks);

#ifdef __cplusplus
}
#endif

#endif
