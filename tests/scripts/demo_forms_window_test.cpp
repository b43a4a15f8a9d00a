// The demo's cloud company in the real program's window: the demo studio's
// stand-ins started as `scripts/run --demo` starts them, the program on the
// demo's own data folder (whose settings name the stand-in cloud), the
// sample person signed in with the e-mail code the demo prints, and the
// shell's own page driven as he would drive it: My Profile › My forms, the
// NI 4, the sex his HR file gives chosen as one the form can read, "Save and
// fill". The blank form comes from the cloud the program talks to, so it
// fills.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cloud/sign_in.h"
#include "program_page.h"
#include "shell_page.h"

using namespace tovel;
namespace fs = std::filesystem;

namespace {

// Drives the shell from inside its own page. Every wait follows the page's
// progress; the bound only turns a page that never gets there into a report
// of what it shows.
constexpr const char* kPerson = R"HTML(<script type="module">
const T = window.__TOVEL__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, find) => {
  const t0 = Date.now();
  for (;;) {
    const v = find();
    if (v) return v;
    if (Date.now() - t0 > 90000) throw new Error("no " + what + "; the page shows: " + document.body.innerText.slice(0, 600));
    await sleep(100);
  }
};
const named = (root, sel, text) =>
  [...root.querySelectorAll(sel)].find((e) => (e.textContent || "").replace(/\s+/g, " ").trim().includes(text));
const choose = (select, value) => {
  Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, value);
  select.dispatchEvent(new Event("change", { bubbles: true }));
};
try {
  (await until("profile button", () => document.querySelector('button[aria-haspopup="menu"].os-rail__profile'))).click();
  (await until("My Profile", () => named(document, '[role="menuitem"]', "My Profile"))).click();
  const forms = await until("My forms", () => document.querySelector('section[aria-label="My forms"]'));
  (await until("the NI 4", () => named(forms, "button", "Register an employed person with NIS"))).click();
  const form = await until("the NI 4's page", () => document.querySelector('article.gov-form[data-form="tt.nis.ni4"] .gov-form__section') && document.querySelector('article.gov-form[data-form="tt.nis.ni4"]'));
  const warnings = [...form.querySelectorAll(".gov-form__warning")].map((w) => w.textContent);
  choose(await until("the sex field", () => form.querySelector("select#gov-fact-person-sex")), "male");
  const button = await until("Save and fill", () => named(form, "button", "Save and fill"));
  await until("Save and fill enabled", () => !button.disabled && button.getAttribute("aria-disabled") !== "true");
  button.click();
  const frame = await until("the filled form or an error", () => form.querySelector('iframe[title="NI 4, filled"]') || form.querySelector(".gov-form__error"));
  const error = form.querySelector(".gov-form__error")?.textContent ?? null;
  let pdf = null;
  if (frame.tagName === "IFRAME") {
    const bytes = new Uint8Array(await (await fetch(frame.src)).arrayBuffer());
    pdf = { size: bytes.length, header: String.fromCharCode(...bytes.slice(0, 5)) };
  }
  const notes = [...form.querySelectorAll('[role="status"]')].map((n) => n.textContent);
  const unprinted = [...form.querySelectorAll(".gov-form__problems li")].map((n) => n.textContent);
  await T.invoke("test_report", { results: { warnings, error, pdf, notes, unprinted } });
} catch (e) {
  await T.invoke("test_report", { results: { crashed: String(e && e.stack ? e.stack : e) } });
}
</script>)HTML";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The demo studio as scripts/run starts it: bundled with esbuild, run with
// node, ready once it has written the window file.
class DemoStudio {
 public:
  explicit DemoStudio(const fs::path& folder) : folder_(folder) {
    const std::string src = TOVEL_SOURCE_DIR;
    const std::string bundle = (folder / "demo-studio.cjs").string();
    const std::string esbuild = "'" + src + "/web/node_modules/.bin/esbuild' '" + src +
                                "/web/tests/harness/demo-studio.ts' --bundle --platform=node --format=cjs "
                                "--target=node20 --log-level=warning --external:bufferutil "
                                "--external:utf-8-validate --outfile='" +
                                bundle + "'";
    if (std::system(esbuild.c_str()) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const std::string studio = (folder / "studio").string();
      execlp("node", "node", bundle.c_str(), studio.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~DemoStudio() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Until the studio is up, or it has ended.
  bool wait_ready() {
    if (pid_ <= 0) return false;
    const fs::path window = folder_ / "studio" / "window.json";
    for (;;) {
      std::error_code ec;
      const auto size = fs::file_size(window, ec);
      if (!ec && size > 0) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      g_usleep(100000);
    }
  }
  fs::path studio() const { return folder_ / "studio"; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(DemoFormsWindow, TheSamplePersonFillsHisNi4FromTheStandInCloud) {
  char tmpl[] = "/tmp/tovel-demo-forms-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  {
    DemoStudio demo(dir);
    ASSERT_TRUE(demo.wait_ready()) << "the demo studio did not start";
    const Json cloud = Json::parse(read_text(demo.studio() / "cloud.json"));
    setenv("TOVEL_DATA_DIR", (demo.studio() / "tovel-data").c_str(), 1);

    auto program = tovel::testing::ProgramPage::open("demo_forms_window_test",
                                                    {.app_id = "com.tovel.test.demoforms", .shell_host = true});
    ASSERT_TRUE(program) << program.error();
    auto& p = **program;
    // The e-mail pane's sign-in, with the code the demo prints.
    auto signed_in = verify_sign_in_code(*p.app, cloud["email"].get<std::string>(), cloud["code"].get<std::string>());
    ASSERT_TRUE(signed_in) << signed_in.error().message;

    auto page = tovel::testing::shell_page_with(kPerson);
    ASSERT_TRUE(page) << "the interface has no page to drive";
    p.serve("/demo-forms-test.html", std::move(*page));
    int code = p.run("/demo-forms-test.html", "demo forms", 170);
    const Json r = p.results;
    ASSERT_EQ(code, 0) << "the page did not report in time";
    ASSERT_FALSE(r.contains("crashed")) << r;
    // He is told first what the form can't take from his records.
    ASSERT_EQ(r["warnings"].size(), 2u) << r;
    EXPECT_NE(r["warnings"][0].get<std::string>().find("Choose Female or Male."), std::string::npos) << r;
    EXPECT_TRUE(r["error"].is_null()) << r;
    ASSERT_TRUE(r["pdf"].is_object()) << r;
    EXPECT_EQ(r["pdf"]["header"], "%PDF-") << r;
    EXPECT_GT(r["pdf"]["size"].get<int>(), 1000) << r;
    EXPECT_NE(r["notes"].dump().find("Saved to this form's own details. The form is filled below."), std::string::npos)
        << r;
    EXPECT_EQ(r["unprinted"], Json::array()) << r;
    unsetenv("TOVEL_DATA_DIR");
  }
  fs::remove_all(dir);
}
