// A filled government form in the real program's webview: the filler's PDF
// in the form page's inline frame is drawn on screen by the webview's own
// PDF viewer. Looked at on the display itself, since the viewer's document
// is not the page's to read.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "program_page.h"

using namespace tovel;

namespace {

// A one-page blank in a colour nothing else on screen has, one text
// placement filled in large black letters over it, shown as the form page
// shows it; the page asks the screen until the blank's colour shows.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>filled form</title></head><body style="margin:0"><div id="root"></div>
<script type="module">
const T = window.__TOVEL__;
const report = (results) => T.invoke("test_report", { results });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
try {
  const s = await import("/testing/shell.js");
  const { PDFDocument, rgb } = s.govFill.pdfLib;
  const blank = await PDFDocument.create();
  blank.addPage([400, 300]).drawRectangle({ x: 0, y: 0, width: 400, height: 300, color: rgb(0, 0.6, 0.3) });
  const mapping = s.govFill.readMapping({
    format: 1,
    pages: [{}],
    items: [{ id: "surname", key: "person.surname", page: 1, kind: "text", x: 20, y: 160, size: 40, transform: { upper: true } }],
  });
  if (!mapping.ok) throw new Error(mapping.errors.join("; "));
  const out = await s.govFill.fillPdf(await blank.save(), mapping.mapping, { "person.surname": "Abercrombie" });
  await s.mountFilledForm(document.getElementById("root"), out.bytes, "Form, filled");
  const frame = () => document.querySelector('iframe[title="Form, filled"]');
  let screen = null;
  const t0 = Date.now();
  while (Date.now() - t0 < 20000) {
    if (frame()) {
      screen = await T.invoke("test_screen", {});
      if (screen.blank > 20000 && screen.inked > 500) break;
    }
    await sleep(200);
  }
  await report({ problems: out.problems, framed: !!frame(), viewerEnabled: navigator.pdfViewerEnabled, screen });
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
</script></body></html>)HTML";

struct Screen {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// The whole display, through ImageMagick's `import`, as binary PPM.
Screen grab() {
  Screen s;
  FILE* f = popen("import -window root -depth 8 ppm:-", "r");
  if (!f) return s;
  std::string data;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
  pclose(f);
  int maxval = 0, used = 0;
  if (sscanf(data.c_str(), "P6 %d %d %d%n", &s.width, &s.height, &maxval, &used) != 3 || maxval != 255) return {};
  const size_t start = static_cast<size_t>(used) + 1;
  const size_t size = static_cast<size_t>(s.width) * s.height * 3;
  if (data.size() < start + size) return {};
  s.rgb.assign(data.begin() + start, data.begin() + start + size);
  return s;
}

// Pixels of the blank's colour, and dark pixels inside the box they span
// (the filled-in letters).
Json look(const Screen& s) {
  auto near = [](int a, int b) { return a - b < 24 && b - a < 24; };
  long blank = 0, inked = 0;
  int x0 = s.width, y0 = s.height, x1 = -1, y1 = -1;
  for (int y = 0; y < s.height; y++)
    for (int x = 0; x < s.width; x++) {
      const std::uint8_t* p = &s.rgb[(static_cast<size_t>(y) * s.width + x) * 3];
      if (near(p[0], 0) && near(p[1], 153) && near(p[2], 77)) {
        blank++;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) {
      const std::uint8_t* p = &s.rgb[(static_cast<size_t>(y) * s.width + x) * 3];
      if (p[0] < 90 && p[1] < 90 && p[2] < 90) inked++;
    }
  return Json{{"width", s.width}, {"height", s.height}, {"blank", blank}, {"inked", inked}};
}

}  // namespace

TEST(GovFormWindow, TheFilledFormIsDrawnInTheInlineFrame) {
  auto program = tovel::testing::ProgramPage::open("gov_form_window_test", {.app_id = "com.tovel.test.govform"});
  ASSERT_TRUE(program) << program.error();
  auto& p = **program;
  p.serve("/gov-form-test.html", kPage);
  p.table->add("test_screen", CommandKind::Sync, [](Call&) -> Reply { return look(grab()); });
  int code = p.run("/gov-form-test.html", "filled form", 90);
  const Json& r = p.results;
  ASSERT_EQ(code, 0) << "the page did not report in time";
  ASSERT_FALSE(r.contains("crashed")) << r;
  EXPECT_EQ(r["problems"], Json::array()) << r;
  ASSERT_TRUE(r["framed"].get<bool>()) << r;
  ASSERT_TRUE(r["screen"].is_object()) << r;
  EXPECT_GT(r["screen"]["blank"].get<long>(), 20000) << "the PDF's page is not on screen: " << r;
  EXPECT_GT(r["screen"]["inked"].get<long>(), 500) << "the filled-in text is not on screen: " << r;
}
