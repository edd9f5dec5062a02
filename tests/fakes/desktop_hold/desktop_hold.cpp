// Attaches to the default desktop and waits until the prefix is stopped.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  // A desktop stays only while some thread uses it; a window nobody sees is
  // the cheapest such use.
  HWND w = CreateWindowExW(0, L"STATIC", L"orvid desktop hold", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  if (!w) return 1;
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}
