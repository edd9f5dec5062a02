// ui-probe click X Y | close | visible | rect | xid | size W H | wheel DELTA | text TEXT | enter
// Exit code 0 on success; "visible" prints yes or no, "rect" the client
// rectangle in screen coordinates as "x y w h"; "xid" the window's own X
// window and where the client area lies in it, as "xid dx dy w h"; "size"
// gives the client area that size; "wheel" turns the mouse wheel over the
// window; "text" types into the chat box and "enter" presses Enter there.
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
  if (!wcscmp(argv[1], L"xid")) {
    // Wine keeps the X window of a top-level window as this property.
    auto xid = reinterpret_cast<unsigned long long>(GetPropW(h, L"__wine_x11_whole_window"));
    RECT wr, cr;
    POINT p{0, 0};
    GetWindowRect(h, &wr);
    GetClientRect(h, &cr);
    ClientToScreen(h, &p);
    std::printf("%llu %ld %ld %ld %ld\n", xid, p.x - wr.left, p.y - wr.top, cr.right, cr.bottom);
    return xid ? 0 : 1;
  }
  if (!wcscmp(argv[1], L"size") && argc == 4) {
    RECT wr, cr;
    GetWindowRect(h, &wr);
    GetClientRect(h, &cr);
    int w = _wtoi(argv[2]) + (wr.right - wr.left) - cr.right, hh = _wtoi(argv[3]) + (wr.bottom - wr.top) - cr.bottom;
    SetWindowPos(h, nullptr, 0, 0, w, hh, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  if (!wcscmp(argv[1], L"wheel") && argc == 3) {
    RECT wr;
    GetWindowRect(h, &wr);
    PostMessageW(h, WM_MOUSEWHEEL, MAKEWPARAM(0, _wtoi(argv[2])), MAKELPARAM(wr.left + 50, wr.top + 50));
    return 0;
  }
  if (!wcscmp(argv[1], L"text") && argc == 3) {
    HWND edit = GetDlgItem(h, 1010);
    if (!edit) return 1;
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[2]));
    return 0;
  }
  if (!wcscmp(argv[1], L"enter")) {
    HWND edit = GetDlgItem(h, 1010);
    if (!edit) return 1;
    PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(edit, WM_KEYUP, VK_RETURN, 0xC0000001);
    return 0;
  }
  return 2;
}
