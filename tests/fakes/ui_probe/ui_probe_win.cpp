// ui-probe click X Y | close | visible | rect
// Exit code 0 on success; "visible" prints yes or no, "rect" the client
// rectangle in screen coordinates as "x y w h".
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HWND h = FindWindowW(L"OrvidAgentStatusWnd", nullptr);
  if (!h) {
    std::puts("no window");
    return 1;
  }
  if (!wcscmp(argv[1], L"click") && argc == 4) {
    int x = _wtoi(argv[2]), y = _wtoi(argv[3]);
    LPARAM lp = MAKELPARAM(x, y);
    PostMessageW(h, WM_LBUTTONDOWN, MK_LBUTTON, lp);
    PostMessageW(h, WM_LBUTTONUP, 0, lp);
    return 0;
  }
  if (!wcscmp(argv[1], L"close")) {
    PostMessageW(h, WM_CLOSE, 0, 0);
    return 0;
  }
  if (!wcscmp(argv[1], L"visible")) {
    std::puts(IsWindowVisible(h) ? "yes" : "no");
    return 0;
  }
  if (!wcscmp(argv[1], L"rect")) {
    RECT r;
    POINT p{0, 0};
    GetClientRect(h, &r);
    ClientToScreen(h, &p);
    std::printf("%ld %ld %ld %ld\n", p.x, p.y, r.right, r.bottom);
    return 0;
  }
  return 2;
}
