#pragma once
// How the window draws itself. When the only OpenGL is a software rasterizer the engine already
// composites its frames on the CPU (it refuses such a GL for compositing), and drawing them
// through that GL again costs a shader build at the first show and several full-window copies per
// frame; Qt's own software renderer then draws the same pixels for a fraction of that.
#include <optional>
#include <string_view>

namespace corvane::shell {

enum class WindowDrawing { opengl, software };

// `gl_renderer` is the GL_RENDERER string of a context on this display, or nothing when no
// context could be made (no usable GL at all).
WindowDrawing window_drawing_for(std::optional<std::string_view> gl_renderer);

std::string_view to_string(WindowDrawing drawing);

}  // namespace corvane::shell
