// GLSL program building for the GL drawing back end and the presenter: one
// compile-and-link path with the driver's log printed on failure.
#include "psx-runtime/gpu/gl_program.h"

#include <epoxy/gl.h>

#include <cstdio>

namespace {

// Gives 0 after deleting the failed shader, so callers have nothing to free. The log buffer holds
// 1,024 bytes, and a longer driver log is cut to fit.
GLuint compile_stage(GLenum kind, const char* text) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    std::printf("tarvel: GL shader compile failed: %s\n", log);
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

extern "C" uint32_t gl_program_build(const char* vertex, const char* fragment, int dual_source) {
  const GLuint vs = compile_stage(GL_VERTEX_SHADER, vertex);
  const GLuint fs = compile_stage(GL_FRAGMENT_SHADER, fragment);
  // Both stages are compiled before this test, so errors in both are logged in one run. The stage
  // that did compile is deleted here.
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  // Output bindings take effect only when the program is linked, so they must come before
  // glLinkProgram.
  if (dual_source) {
    glBindFragDataLocationIndexed(prog, 0, 0, "frag");
    glBindFragDataLocationIndexed(prog, 0, 1, "blend_factor");
  }
  glLinkProgram(prog);
  // Deleting an attached shader only marks it; GL frees it together with the program, on the
  // failure path too.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetProgramInfoLog(prog, sizeof log, nullptr, log);
    std::printf("tarvel: GL program link failed: %s\n", log);
    glDeleteProgram(prog);
    return 0;
  }
  return prog;
}
