/*
 * Checks how the renderer name decides between software and OpenGL window drawing, with a missing
 * or empty name counting as software.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "shell/window_drawing.hpp"

using corvane::shell::window_drawing_for;
using corvane::shell::WindowDrawing;

TEST(WindowDrawing, SoftwareRasterizersAndNoGlDrawInSoftwareAnyGpuDrawsWithGl) {
  struct Case {
    std::optional<std::string_view> renderer;
    WindowDrawing expected;
  };
  // Letter case doesn't matter for llvmpipe. The AMD row names LLVM as well yet is a real GPU, so
  // matching on "LLVM" alone would send it to software.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", WindowDrawing::software},
      {"softpipe", WindowDrawing::software},
      {"Software Rasterizer", WindowDrawing::software},
      {"Google SwiftShader", WindowDrawing::software},
      {"LLVMPIPE (LLVM 19.1.7, 128 bits)", WindowDrawing::software},
      {std::nullopt, WindowDrawing::software},  // no context could be made
      {"", WindowDrawing::software},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", WindowDrawing::opengl},
      {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", WindowDrawing::opengl},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", WindowDrawing::opengl},
      {"virgl (Intel(R) UHD Graphics 630)", WindowDrawing::opengl},
  };
  // The message tests the optional first, since reading an empty one is undefined.
  for (const auto& c : cases)
    EXPECT_EQ(window_drawing_for(c.renderer), c.expected) << (c.renderer ? *c.renderer : "(none)");
}
