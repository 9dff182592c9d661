/* GLSL program building shared by the OpenGL drawing back end and the
 * presenter: compiles a vertex and a fragment stage and links them, with
 * the fragment outputs "frag" and "blend_factor" bound to the two colour
 * indices of dual-source blending when asked. Failures print the driver's
 * log and give 0. Needs a current GL context. C and C++. */
#ifndef PSX_RUNTIME_GPU_GL_PROGRAM_H
#define PSX_RUNTIME_GPU_GL_PROGRAM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t gl_program_build(const char* vertex, const char* fragment, int dual_source);

#ifdef __cplusplus
}
#endif

#endif
