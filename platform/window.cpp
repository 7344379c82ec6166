// Framed windows over the screen buffer; each window and the cells it covers live in one
// block of the program's heap.
#include "platform/window.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "platform/screen.h"

namespace quillon::platform::window {

// Keeps each window and a copy of the cells it covers in one heap block: Open fills the copy
// before drawing over the screen, and Remove writes it back and frees the block. The shared state
// behind K() lists the open windows and names the current one, from which InnerArea derives the
// offsets for WriteCentred and GotoXY. The `previous` links decide which window becomes current
// after a removal, so Remove also mends the links that point at the window it takes away.
struct Window {
  int left, top, right, bottom;
  Window* previous;  // current when this one was opened
  // The covered cells follow the header in the same block, row by row.
  screen::Cell* Saved() {
    return reinterpret_cast<screen::Cell*>(reinterpret_cast<unsigned char*>(this) + sizeof(Window));
  }
  int Columns() const { return right - left + 1; }
  int Rows() const { return bottom - top + 1; }
};

namespace {

struct KitState {
  std::vector<Window*> open;  // oldest first
  Window* current = nullptr;
};

KitState& TheKit() {
  static KitState& k = *new KitState;  // used by exit handlers while the process ends
  return k;
}

bool IsOpen(const Window* w) {
  const auto& open = TheKit().open;
  return std::find(open.begin(), open.end(), w) != open.end();
}

void Put(int row, int column, uint8_t attr, uint8_t ch) {
  screen::DrawAt(row, column, attr, std::string_view(reinterpret_cast<const char*>(&ch), 1));
}

void Draw(const Window& w, const Attributes& attrs, std::string_view header) {
  const int inner = w.Columns() - 2;
  for (int row = w.top; row <= w.bottom; ++row) {
    const bool edge = row == w.top || row == w.bottom;
    uint8_t left = row == w.top ? kTopLeft : row == w.bottom ? kBottomLeft : kVertical;
    uint8_t right = row == w.top ? kTopRight : row == w.bottom ? kBottomRight : kVertical;
    Put(row, w.left, attrs.frame, left);
    if (edge) {
      screen::DrawAt(row, w.left + 1, attrs.frame,
                      std::string(static_cast<size_t>(inner), static_cast<char>(kHorizontal)));
    } else {
      screen::DrawAt(row, w.left + 1, attrs.window, std::string(static_cast<size_t>(inner), ' '));
    }
    Put(row, w.right, attrs.frame, right);
  }
  if (!header.empty()) {
    std::string_view text = header.substr(0, static_cast<size_t>(inner));
    int column = w.left + 1 + (inner - static_cast<int>(text.size())) / 2;
    screen::WriteAt(w.top, column, attrs.header, text);
  }
}

}  // namespace

Window* Open(int left, int top, int right, int bottom, const Attributes& attrs,
             std::string_view header) {
  if (left < 1 || top < 1 || right > screen::kColumns || bottom > screen::kRows ||
      right - left < 2 || bottom - top < 2) {
    return nullptr;
  }
  const size_t cells =
      static_cast<size_t>(right - left + 1) * static_cast<size_t>(bottom - top + 1);
  void* block = heap::Allocate(sizeof(Window) + cells * sizeof(screen::Cell));
  if (block == nullptr) return nullptr;
  KitState& k = TheKit();
  Window* w = new (block) Window{left, top, right, bottom, k.current};
  screen::Cell* saved = w->Saved();
  size_t i = 0;
  for (int row = top; row <= bottom; ++row) {
    for (int column = left; column <= right; ++column) {
      new (saved + i++) screen::Cell(screen::At(row, column));
    }
  }
  Draw(*w, attrs, header);
  k.open.push_back(w);
  k.current = w;
  return w;
}

void Remove(Window* window) {
  if (window == nullptr || !IsOpen(window)) return;
  KitState& k = TheKit();
  screen::Cell* saved = window->Saved();
  size_t i = 0;
  for (int row = window->top; row <= window->bottom; ++row) {
    for (int column = window->left; column <= window->right; ++column, ++i) {
      Put(row, column, saved[i].attr, saved[i].ch);
    }
  }
  k.open.erase(std::find(k.open.begin(), k.open.end(), window));
  // Windows opened on top of this one fall back to what was current before it.
  for (Window* w : k.open) {
    if (w->previous == window) w->previous = window->previous;
  }
  if (k.current == window) k.current = window->previous;
  window->~Window();
  heap::Free(window);
}

Window* Current() { return TheKit().current; }

void Select(Window* window) {
  if (window == nullptr || IsOpen(window)) TheKit().current = window;
}

void UseFullScreen() { TheKit().current = nullptr; }

// A non-null `w` is read without asking IsOpen, so it must still be open.
Area InnerArea(const Window* w) {
  if (w == nullptr) return Area{1, 1, screen::kColumns, screen::kRows};
  return Area{w->left + 1, w->top + 1, w->right - 1, w->bottom - 1};
}

Area InnerArea() { return InnerArea(TheKit().current); }

void WriteCentred(int row, uint8_t attr, std::string_view text) {
  const Area a = InnerArea();
  const int screen_row = a.top + row - 1;
  if (row < 1 || screen_row > screen::kRows) return;
  text = text.substr(0, static_cast<size_t>(a.Width()));
  // On the full screen 11 characters start at column 1 + 69 / 2 = 35. The cut above keeps the
  // difference from going negative.
  const int column = a.left + (a.Width() - static_cast<int>(text.size())) / 2;
  screen::WriteAt(screen_row, column, attr, text);
}

void GotoXY(int column, int row) {
  const Area a = InnerArea();
  screen::GotoXY(a.left + column - 1, a.top + row - 1);
}

void HideCursor() { screen::SetCursorVisible(false); }
void ShowCursor() { screen::SetCursorVisible(true); }

void ResetWindowsForTests() {
  KitState& k = TheKit();
  k.open.clear();
  k.current = nullptr;
}

}  // namespace quillon::platform::window
