/* The OpenGL presenter's public header compiles as C: this unit includes it,
 * fits a picture and takes the address of a few entry points. */
#include "psx-runtime/gpu/gl_present.h"

void (*const gl_present_header_c_check[])(void) = {
    (void (*)(void))gl_renderer_init_context,
    (void (*)(void))gl_renderer_present,
    (void (*)(void))gl_present_set_hooks,
};

int gl_present_header_c_fit_width(void) {
  GlPresentViewport v = gl_present_fit(1920, 1080, 4, 3, 0);
  return v.w;
}
