// ui-probe click X Y | close | refresh | visible | rect | xid | size W H | wheel DELTA | text TEXT | enter | scrollbar
//          | key tab|enter
// Exit code 0 on success; "visible" prints yes or no, "rect" the client
// rectangle in screen coordinates as "x y w h"; "xid" the window's own X
// window and where the client area lies in it, as "xid dx dy w h"; "size"
// gives the client area that size; "wheel" turns the mouse wheel over the
// window; "text" types into the chat box and "enter" presses Enter there;
// "refresh" asks the window to rebuild what it shows from the agent's state,
// as the agent's own refresh request does; "scrollbar" prints the bar's rectangle in client coordinates and its
// scroll state, as "shown x y w h pos page max" (shown 0 or 1); "key" presses
// Tab or Enter on the window itself, as the keyboard does with it in front.
#include <windows.h>

#include <algorithm>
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
    // Clicked as a user would: on what the window shows. The window takes a
    // click against the layout it last painted, and one within half the
    // double-click time of that paint against the layout before; so wait
    // until no paint is pending and that time has passed since.
    const DWORD settle = GetDoubleClickTime() / 2 + 300;
    const DWORD start = GetTickCount();
    for (bool quiet = false; !quiet && GetTickCount() - start < 5000;) {
      while (GetUpdateRect(h, nullptr, FALSE) && GetTickCount() - start < 5000) Sleep(20);
      Sleep(settle);
      quiet = !GetUpdateRect(h, nullptr, FALSE);
    }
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
  if (!wcscmp(argv[1], L"refresh")) {
    PostMessageW(h, WM_APP + 1, 0, 0);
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
    int want_w = _wtoi(argv[2]), want_h = _wtoi(argv[3]);
    RECT wr, cr;
    GetWindowRect(h, &wr);
    GetClientRect(h, &cr);
    int frame_w = (wr.right - wr.left) - cr.right, frame_h = (wr.bottom - wr.top) - cr.bottom;
    int w = want_w + frame_w, hh = want_h + frame_h;
    // Wine maps a size asked from another process by the ratio of two DPIs
    // it takes for them (96 for the agent's window as seen from here): the
    // size is asked again, corrected by what came out, until it fits.
    auto step = [](int asked, int want, int got) {
      if (got == want) return asked;
      int d = static_cast<int>(static_cast<long long>(want - got) * asked / std::max(got, 1));
      return asked + (d != 0 ? d : (want > got ? 1 : -1));
    };
    for (int i = 0; i < 12; ++i) {
      SetWindowPos(h, nullptr, 0, 0, w, hh, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      GetClientRect(h, &cr);
      if (cr.right == want_w && cr.bottom == want_h) return 0;
      w = step(w, want_w + frame_w, cr.right + frame_w);
      hh = step(hh, want_h + frame_h, cr.bottom + frame_h);
    }
    std::printf("%ld %ld\n", cr.right, cr.bottom);
    return 1;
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
  if (!wcscmp(argv[1], L"key") && argc == 3) {
    const WPARAM vk = !wcscmp(argv[2], L"tab") ? VK_TAB : !wcscmp(argv[2], L"enter") ? VK_RETURN : 0;
    if (!vk) return 2;
    PostMessageW(h, WM_KEYDOWN, vk, 1);
    PostMessageW(h, WM_KEYUP, vk, 0xC0000001);
    return 0;
  }
  if (!wcscmp(argv[1], L"scrollbar")) {
    HWND bar = GetDlgItem(h, 1011);
    if (!bar) return 1;
    RECT r;
    GetWindowRect(bar, &r);
    MapWindowPoints(nullptr, h, reinterpret_cast<POINT*>(&r), 2);
    SCROLLINFO si{};
    si.cbSize = sizeof(si);
    si.fMask = SIF_ALL;
    if (!GetScrollInfo(bar, SB_CTL, &si)) return 1;
    std::printf("%d %ld %ld %ld %ld %d %u %d\n", IsWindowVisible(bar) ? 1 : 0, r.left, r.top, r.right - r.left,
                r.bottom - r.top, si.nPos, si.nPage, si.nMax);
    return 0;
  }
  return 2;
}
