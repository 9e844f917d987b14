// Downloads: nothing a page starts is written until the user has answered the
// save dialog; Cancel writes nothing, Save writes the bytes where chosen; one
// dialog at a time.

#include <filesystem>
#include <set>

#include "files.hpp"
#include "framework_test_app.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Bytes a text page could not carry unchanged.
const std::string payload_bytes = std::string("KELTO\0\x01\xff\xfe payload\r\n", 20) + std::string(3000, 'x');

// The files below `dir`, relative to it.
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

class download_test : public framework_test {
 protected:
  void SetUp() override {
    framework_test::SetUp();
    auto& t = test_app();
    t.permitted.add("/dl-blob.html", R"(<!doctype html><title>blob</title><script>
      // Starts a download of a blob at once, no click: ?name=...&body=...
      window.startDownload = (name, body) => {
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob([body], {type: 'application/octet-stream'}));
        a.download = name;
        document.documentElement.appendChild(a);
        a.click();
      };
      const q = new URLSearchParams(location.search);
      if (q.has('name')) startDownload(q.get('name'), q.get('body'));
    </script>)");
    t.permitted.add("/dl-host.html", "<!doctype html><title>host</title><iframe src='" + t.other.url("/dl-frame.html") +
                                         "'></iframe>");
    t.other.add("/dl-frame.html", R"(<!doctype html><script>
      const a = document.createElement('a');
      a.href = '/payload.bin';
      a.download = 'payload.bin';
      document.documentElement.appendChild(a);
      a.click();
    </script>)");
    t.other.add("/payload.bin", "application/octet-stream", payload_bytes);
    chosen = fs::path(t.dirs.root()) / ("chosen-" + std::to_string(++serial));
    fs::create_directories(chosen);
    home_before = files_under(t.dirs.home());
  }

  void TearDown() override {
    auto& t = test_app();
    if (fw::testing::open_save_dialog(t.app)) {
      const auto ended = fw::testing::downloads(t.app).ended;
      fw::testing::cancel_download(t.app);
      run_until([&] { return fw::testing::downloads(t.app).ended > ended; });
    }
    framework_test::TearDown();
  }

  // Files the engine would leave on the way: its partial-download files, or
  // a file of the download's name anywhere in the private folders.
  std::set<std::string> strays(const std::string& name) const {
    std::set<std::string> out;
    for (const auto& f : files_under(test_app().dirs.root())) {
      const std::string base = fs::path(f).filename().string();
      if (base.find(".wkdownload") != std::string::npos || base.find(name) != std::string::npos) out.insert(f);
    }
    return out;
  }

  // Nothing written anywhere: home as it was, the chosen folder empty, no
  // file of the download's name or partial file below the private root.
  void expect_nothing_written(const std::string& name) const {
    EXPECT_EQ(files_under(test_app().dirs.home()), home_before);
    EXPECT_EQ(files_under(chosen), std::set<std::string>{});
    EXPECT_EQ(strays(name), std::set<std::string>{});
  }

  // Waits for the save dialog; the test stops when none opens.
  fw::testing::save_dialog wait_dialog() const {
    std::optional<fw::testing::save_dialog> d;
    run_until([&] { return (d = fw::testing::open_save_dialog(test_app().app)).has_value(); });
    if (!d) ADD_FAILURE() << "no save dialog opened";
    return d.value_or(fw::testing::save_dialog{});
  }

  fs::path chosen;
  std::set<std::string> home_before;
  static inline int serial = 0;
};

// ---- the dialog decides -------------------------------------------------------------------

struct download_source {
  const char* name;
  std::string (*address)();
  std::string file_name;
  std::string bytes;
};

const download_source sources[] = {
    {"blob in the top page, no click",
     [] { return test_app().permitted.url("/dl-blob.html?name=report.txt&body=blob%20bytes%0A"); }, "report.txt",
     "blob bytes\n"},
    {"frame of another origin, its own address, no click", [] { return test_app().permitted.url("/dl-host.html"); },
     "payload.bin", payload_bytes},
};

TEST_F(download_test, NothingIsWrittenUntilTheDialogIsAnsweredCancelWritesNothingSaveWritesTheBytes) {
  auto& t = test_app();
  for (const auto& s : sources) {
    SCOPED_TRACE(s.name);
    for (const bool save : {false, true}) {
      SCOPED_TRACE(save ? "save" : "cancel");
      const auto ended = fw::testing::downloads(t.app).ended;
      auto w = open_window("main", s.address());
      const auto dialog = wait_dialog();
      EXPECT_EQ(dialog.window_label, "main");
      EXPECT_EQ(dialog.file_name, s.file_name);
      EXPECT_EQ(dialog.folder, t.dirs.home());  // no Downloads folder in the private home
      // The engine, left to itself, would have saved the download by now.
      EXPECT_FALSE(run_until([&] { return fw::testing::downloads(t.app).ended > ended || !strays(s.file_name).empty(); },
                             1500ms));
      expect_nothing_written(s.file_name);

      const fs::path target = chosen / ("saved-" + s.file_name);
      ASSERT_TRUE(save ? fw::testing::save_download(t.app, target.string()) : fw::testing::cancel_download(t.app));
      ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).ended > ended; }));
      EXPECT_FALSE(fw::testing::open_save_dialog(t.app).has_value());
      if (save) {
        EXPECT_EQ(read_file(target), s.bytes);
        EXPECT_EQ(files_under(chosen), std::set<std::string>{target.filename().string()});
        EXPECT_EQ(files_under(t.dirs.home()), home_before);
        fs::remove(target);
      } else {
        expect_nothing_written(s.file_name);
      }
      close_all_windows();
    }
  }
}

// ---- one dialog at a time -----------------------------------------------------------------

TEST_F(download_test, DownloadsAskedForWhileTheDialogIsOpenAreRefused) {
  auto& t = test_app();
  const auto before = fw::testing::downloads(t.app);
  auto w = open_window("main", t.permitted.url("/dl-blob.html?name=first.txt&body=first"));
  ASSERT_EQ(wait_dialog().file_name, "first.txt");
  // A blob of the page, and a frame of another origin with an address.
  ASSERT_TRUE(call_page(w, R"JS(
    startDownload('second.txt', 'second');
    const f = document.createElement('iframe');
    f.src = args.frame;
    document.body.appendChild(f);
  )JS", {{"frame", t.other.url("/dl-frame.html")}}));
  ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).refused == before.refused + 2; }));
  ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).ended == before.ended + 2; }));
  EXPECT_EQ(fw::testing::open_save_dialog(t.app)->file_name, "first.txt");
  expect_nothing_written("second.txt");
  EXPECT_EQ(strays("payload.bin"), std::set<std::string>{});

  const fs::path target = chosen / "first.txt";
  ASSERT_TRUE(fw::testing::save_download(t.app, target.string()));
  ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).ended == before.ended + 3; }));
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(files_under(chosen), std::set<std::string>{"first.txt"});
  EXPECT_EQ(files_under(t.dirs.home()), home_before);
  EXPECT_FALSE(fw::testing::open_save_dialog(t.app).has_value());

  // Once answered, the next download asks again.
  ASSERT_TRUE(call_page(w, "startDownload('third.txt', 'third');"));
  EXPECT_EQ(wait_dialog().file_name, "third.txt");
}

// ---- the page's name ----------------------------------------------------------------------

TEST_F(download_test, TheSuggestedNameNamesAFileNeverAFolder) {
  auto& t = test_app();
  // Paths that would lead out of the dialog's folder stay inside the
  // private folders, should the name ever be followed.
  const struct {
    std::string suggested;
    std::string offered;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"../up.txt", "up.txt"},
      {t.dirs.root() + "/abs.txt", "abs.txt"},
      {"sub/dir.txt", "dir.txt"},
      {"~/tilde.txt", "tilde.txt"},
      {"..", "download"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suggested);
    const auto ended = fw::testing::downloads(t.app).ended;
    auto w = open_window("main", t.permitted.url("/dl-blob.html"));
    ASSERT_TRUE(wait_loaded(w, t.permitted.url("/dl-blob.html")));
    ASSERT_TRUE(call_page(w, "startDownload(args.name, 'named');", {{"name", c.suggested}}));
    const auto dialog = wait_dialog();
    EXPECT_EQ(dialog.file_name, c.offered);
    // Saved as offered: into the folder the dialog shows, under that name.
    ASSERT_TRUE(fw::testing::save_download(t.app));
    ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).ended > ended; }));
    const fs::path saved = fs::path(dialog.folder) / c.offered;
    EXPECT_EQ(read_file(saved), "named");
    fs::remove(saved);
    EXPECT_EQ(files_under(t.dirs.home()), home_before);
    close_all_windows();
  }
}

// ---- ends without the file ----------------------------------------------------------------

TEST_F(download_test, ATransferThatFailsOrEndsShortLeavesNoPartialFile) {
  auto& t = test_app();
  const struct {
    const char* name;
    bool reset;  // the connection is reset, else closed early
  } cases[] = {{"reset.bin", true}, {"short.bin", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_page cut{payload_bytes, "application/octet-stream"};
    cut.headers = std::string("Content-Disposition: attachment; filename=\"") + c.name + "\"\r\n";
    cut.announced_length = payload_bytes.size() * 10;
    cut.reset = c.reset;
    t.permitted.add(std::string("/") + c.name, cut);
    const auto ended = fw::testing::downloads(t.app).ended;
    auto w = open_window("main", t.permitted.url("/blank.html"));
    ASSERT_TRUE(wait_loaded(w, t.permitted.url("/blank.html")));
    ASSERT_TRUE(call_page(w, "location.href = args.p;", {{"p", std::string("/") + c.name}}));
    EXPECT_EQ(wait_dialog().file_name, c.name);
    ASSERT_TRUE(fw::testing::save_download(t.app, (chosen / c.name).string()));
    ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).ended > ended; }));
    expect_nothing_written(c.name);
    close_all_windows();
  }
}

TEST_F(download_test, ClosingTheWindowDropsItsDialogAndTheDownload) {
  auto& t = test_app();
  const auto ended = fw::testing::downloads(t.app).ended;
  auto w = open_window("main", t.permitted.url("/dl-host.html"));
  wait_dialog();
  ASSERT_TRUE(fw::close_window(w));
  ASSERT_TRUE(run_until([&] { return fw::testing::downloads(t.app).ended > ended; }));
  EXPECT_FALSE(fw::testing::open_save_dialog(t.app).has_value());
  expect_nothing_written("payload.bin");
}

}  // namespace
}  // namespace kelto::test
