/*
 * Feeds literal inputs to the installation's text builders and its mode table and compares the
 * results as text. The tests are independent, use no fixture and set up no seams or temporary
 * folders. Expected strings are spelled out in full or as exact fragments, so a change of wording
 * or layout in the tested code has to be repeated here.
 */
#include <gtest/gtest.h>

#include "internal/base/utf.h"
#include "internal/install/install.h"
#include "testing/helpers.h"

namespace orvid::install {

TEST(Encoders, XmlEscapeQuoteAndUtf16) {
  EXPECT_EQ(xmlEscape(R"(C:\A&B\<x>"q".exe)"), R"(C:\A&amp;B\&lt;x&gt;&quot;q&quot;.exe)");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");  // escaped again, never skipped
  // A single quote inside the quoted text is doubled; the backslashes stay as they are.
  EXPECT_EQ(psQuote("C:\\O'Brien\\a.exe"), "'C:\\O''Brien\\a.exe'");
  // BOM, then one unit per BMP character and a surrogate pair beyond it.
  EXPECT_EQ(utf16LEBOM("A\xD0\x96\xF0\x9F\x98\x80"), std::string("\xFF\xFE" "A\0\x16\x04\x3D\xD8\x00\xDE", 10));
}

TEST(Encoders, TaskDefinition) {
  std::string xml = BuildTaskXML(base::U8Path("C:/Program Files & Co/Orvid/orvid-agent.exe"));
  // rfind with position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task version=\"1.2\" "
                      "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n", 0), 0u);
  // The fragments carry their indentation and line feeds, so a shifted or joined line fails too.
  for (const char* part : {"      <Command>C:/Program Files &amp; Co/Orvid/orvid-agent.exe</Command>\n",
                           "      <Arguments>--autostart</Arguments>\n",
                           "      <WorkingDirectory>C:/Program Files &amp; Co/Orvid</WorkingDirectory>\n",
                           "      <RunLevel>HighestAvailable</RunLevel>\n", "  <Actions Context=\"Author\">\n",
                           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n  </Settings>\n"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part;
  }
  // The searches above prove that escaped forms are present; this one proves that no raw ampersand
  // from the path is left beside them.
  EXPECT_EQ(xml.find(" & "), std::string::npos);
}

TEST(Status, ModeTable) {
  struct Case {
    // Facts a row leaves out keep their defaults. The first three rows drop one fact at a time:
    // running, then installed as a service.
    ModeFacts f;
    const char *title, *level;
  } cases[] = {
      {{.fromProgramFiles = true, .serviceInstalled = true, .serviceRunning = true, .installed = true},
       "Установлен на этом ПК", "ok"},
      {{.fromProgramFiles = true, .serviceInstalled = true, .installed = true}, "Установка есть, служба остановлена",
       "warn"},
      {{.fromProgramFiles = true, .installed = true}, "Запущен из Program Files без службы", "warn"},
      {{.installed = true, .programFilesCopy = true}, "Портативный запуск", "warn"},
      {{.portable = true}, "Портативный режим", "warn"},
      {{}, "Не установлен", "bad"},
  };
  for (const auto& c : cases) {
    Mode m = modeFor(c.f);
    EXPECT_EQ(m.title, c.title);
    EXPECT_EQ(m.level, c.level) << c.title;
  }
  // Only a marker of an older version: the detail says so instead of naming
  // a Program Files installation that is not there.
  Mode legacy = modeFor({.installed = true});
  EXPECT_EQ(legacy.title, "Портативный запуск");
  EXPECT_EQ(legacy.detail.find("Program Files, но"), std::string::npos);
  EXPECT_NE(modeFor({.installed = true, .programFilesCopy = true}).detail.find("установка в Program Files"),
            std::string::npos);
}

}  // namespace orvid::install
