// Entry point of orvid-agent.exe.
#include "orvid_build_config.h"

#ifdef _WIN32
#include <windows.h>
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
#else
int main() { return 0; }
#endif
