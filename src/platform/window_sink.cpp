// The SDL2 window sink. SDL stays in this file.
#include "platform/window_sink.h"
#include "platform/window_module.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/png.h"

namespace vemo::platform {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 200;

// A 6-bit DAC value as the 8-bit intensity the monitor showed: 63 -> 255.
inline uint32_t dac_to_8bit(uint8_t v) { return static_cast<uint32_t>((v << 2) | (v >> 4)); }

class WindowSink final : public FrameSink {
 public:
  explicit WindowSink(const WindowOptions& options) : options_(options) {}

  ~WindowSink() override {
    if (scaled_) SDL_DestroyTexture(scaled_);
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  bool open(std::string* error) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      *error = SDL_GetError();
      return false;
    }
    int scale = std::max(1, options_.scale);
    int w = kWidth * scale;
    int h = (options_.square_pixels ? kHeight : kHeight * 6 / 5) * scale;
    Uint32 flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (options_.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    window_ = SDL_CreateWindow("vemo", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!window_) {
      *error = SDL_GetError();
      return false;
    }
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
    if (!renderer_) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE | SDL_RENDERER_TARGETTEXTURE);
    if (!renderer_) {
      *error = SDL_GetError();
      return false;
    }
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
    if (!texture_) {
      *error = SDL_GetError();
      return false;
    }
    SDL_SetWindowMinimumSize(window_, kWidth, kHeight);
    blank();
    present();
    return true;
  }

  bool frame(const Frame& f) override {
    if (f.repeat && have_last_) {  // the same picture as the frame before
      last_.tick = f.tick;
      return handle_events();
    }
    if (f.mode == 0x13) {
      void* pixels;
      int pitch;
      if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
        uint32_t lut[256];
        for (int i = 0; i < 256; ++i)
          lut[i] = 0xff000000u | dac_to_8bit(f.palette[i * 3]) << 16 | dac_to_8bit(f.palette[i * 3 + 1]) << 8 |
                   dac_to_8bit(f.palette[i * 3 + 2]);
        for (int y = 0; y < kHeight; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch);
          const uint8_t* src = f.pixels + y * kWidth;
          for (int x = 0; x < kWidth; ++x) row[x] = lut[src[x]];
        }
        SDL_UnlockTexture(texture_);
      }
    } else {
      blank();  // text mode: the monitor shows a black screen
    }
    last_ = f;
    have_last_ = true;
    present();
    return handle_events();
  }

  bool idle() override {
    bool keep = handle_events();
    if (exposed_) present();
    return keep;
  }

 private:
  void blank() {
    void* pixels;
    int pitch;
    if (SDL_LockTexture(texture_, nullptr, &pixels, &pitch) == 0) {
      for (int y = 0; y < kHeight; ++y) std::fill_n(reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(pixels) + y * pitch), kWidth, 0xff000000u);
      SDL_UnlockTexture(texture_);
    }
  }

  // The picture area: the largest rectangle of the monitor's shape that fits
  // the window, centred; the rest is black.
  SDL_Rect picture_rect(int out_w, int out_h) const {
    double aspect = options_.square_pixels ? 320.0 / 200.0 : 4.0 / 3.0;
    int w = out_w, h = static_cast<int>(out_w / aspect + 0.5);
    if (h > out_h) {
      h = out_h;
      w = static_cast<int>(out_h * aspect + 0.5);
    }
    return SDL_Rect{(out_w - w) / 2, (out_h - h) / 2, w, h};
  }

  void present() {
    exposed_ = false;
    int out_w, out_h;
    SDL_GetRendererOutputSize(renderer_, &out_w, &out_h);
    SDL_Rect dst = picture_rect(out_w, out_h);
    // Enlarge by whole factors first (sharp), then fit with linear filtering.
    int factor = std::max(1, std::max((dst.w + kWidth - 1) / kWidth, (dst.h + kHeight - 1) / kHeight));
    if (!scaled_ || factor != scaled_factor_) {
      if (scaled_) SDL_DestroyTexture(scaled_);
      SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
      scaled_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, kWidth * factor,
                                  kHeight * factor);
      SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
      scaled_factor_ = factor;
    }
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    if (scaled_ && SDL_SetRenderTarget(renderer_, scaled_) == 0) {
      SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
      SDL_SetRenderTarget(renderer_, nullptr);
      SDL_RenderClear(renderer_);
      SDL_RenderCopy(renderer_, scaled_, nullptr, &dst);
    } else {
      SDL_RenderClear(renderer_);
      SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
    }
    SDL_RenderPresent(renderer_);
  }

  void screenshot() {
    if (!have_last_) return;
    char name[64];
    std::snprintf(name, sizeof name, "vemo-%06llu.png", static_cast<unsigned long long>(last_.tick));
    std::string path = options_.screenshot_dir + "/" + name;
    std::string error;
    if (write_frame_png(path, last_, &error))
      std::fprintf(stderr, "vemo-play: screenshot written to %s\n", path.c_str());
    else
      std::fprintf(stderr, "vemo-play: cannot write screenshot %s: %s\n", path.c_str(), error.c_str());
  }

  bool handle_events() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      switch (e.type) {
        case SDL_QUIT:
          return false;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
            exposed_ = true;
          break;
        case SDL_KEYDOWN:
          if (e.key.keysym.sym == SDLK_ESCAPE) return false;
          if (e.key.keysym.sym == SDLK_F12 && !e.key.repeat) screenshot();
          if ((e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER) && (e.key.keysym.mod & KMOD_ALT) &&
              !e.key.repeat)
            toggle_fullscreen();
          break;
        default:
          break;
      }
    }
    return true;
  }

  // Fullscreen is the window manager's to grant. With none (a bare X
  // server), SDL would draw for the whole screen into a window that kept
  // its size; the window is then made to cover the screen itself, and put
  // back as it was.
  void toggle_fullscreen() {
    exposed_ = true;
    if (!covering_ && (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN_DESKTOP)) {
      SDL_SetWindowFullscreen(window_, 0);
      return;
    }
    if (covering_) {
      SDL_SetWindowBordered(window_, SDL_TRUE);
      SDL_SetWindowSize(window_, saved_.w, saved_.h);
      SDL_SetWindowPosition(window_, saved_.x, saved_.y);
      covering_ = false;
      return;
    }
    if (has_window_manager()) {
      SDL_SetWindowFullscreen(window_, SDL_WINDOW_FULLSCREEN_DESKTOP);
      return;
    }
    SDL_Rect screen;
    if (SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(window_)), &screen) != 0) return;
    SDL_GetWindowPosition(window_, &saved_.x, &saved_.y);
    SDL_GetWindowSize(window_, &saved_.w, &saved_.h);
    SDL_SetWindowBordered(window_, SDL_FALSE);
    SDL_SetWindowPosition(window_, screen.x, screen.y);
    SDL_SetWindowSize(window_, screen.w, screen.h);
    covering_ = true;
  }

  // True unless the window is on an X server without a window manager
  // (none has announced itself on the root window).
  bool has_window_manager() const {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return true;
    Display* display = info.info.x11.display;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) return false;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                                    &items, &after, &data) == Success &&
                 type == XA_WINDOW && items == 1;
    if (data) XFree(data);
    return found;
  }

  WindowOptions options_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  SDL_Texture* scaled_ = nullptr;
  int scaled_factor_ = 0;
  bool exposed_ = false;
  bool covering_ = false;  // the window covers the screen by itself (no window manager)
  SDL_Rect saved_{};       // where it was before
  Frame last_{};
  bool have_last_ = false;
};

}  // namespace

std::string no_display_reason() {
  if (std::string none = no_display_named(); !none.empty()) return none;
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A display that is named but cannot be opened leaves SDL with a driver
  // that draws nowhere (offscreen, dummy): no window on a screen.
  std::string named = (x && *x) ? std::string("DISPLAY=") + x : std::string("WAYLAND_DISPLAY=") + w;
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return "no display (" + named + ": " + SDL_GetError() + ")";
  const char* driver = SDL_GetCurrentVideoDriver();
  if (!driver || std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return "no display (" + named + " cannot be opened)";
  }
  // The video stays initialised for the window that follows, on the same
  // connection to the display.
  return "";
}

std::unique_ptr<FrameSink> open_window_sink(const WindowOptions& options, std::string* error) {
  auto sink = std::make_unique<WindowSink>(options);
  if (!sink->open(error)) return nullptr;
  return sink;
}

}  // namespace vemo::platform
