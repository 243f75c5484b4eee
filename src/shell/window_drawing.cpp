/*
 * Chooses between software and OpenGL drawing by searching the GL renderer's name for known
 * software rasterizers.
 */
#include "shell/window_drawing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace corvane::shell {

namespace {

// Mesa's software drivers and Chromium's own, as their GL_RENDERER strings name them.
constexpr std::array<std::string_view, 4> kSoftwareRenderers{"llvmpipe", "softpipe", "software rasterizer",
                                                             "swiftshader"};

}  // namespace

WindowDrawing window_drawing_for(std::optional<std::string_view> gl_renderer) {
  // No context and an empty name both mean there is no GL worth drawing through.
  if (!gl_renderer || gl_renderer->empty()) return WindowDrawing::software;
  // The table is lower case, so the name is lowered before the substring search: "LLVMpipe (256
  // bits)" contains "llvmpipe" and gives software.
  std::string lower(*gl_renderer);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool software = std::ranges::any_of(
      kSoftwareRenderers, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
  return software ? WindowDrawing::software : WindowDrawing::opengl;
}

std::string_view to_string(WindowDrawing drawing) {
  return drawing == WindowDrawing::software ? "software" : "opengl";
}

}  // namespace corvane::shell
