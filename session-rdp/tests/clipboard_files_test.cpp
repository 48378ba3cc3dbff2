// The file side of the clipboard over temporary trees: the walk's order and limits, and the
// File Contents answers, including files swapped after the walk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "session-rdp/clipboard/files.hpp"

namespace tarnhollow::session_rdp::clipboard {
namespace {

namespace fs = std::filesystem;
namespace cl = rdp::cliprdr;

class ClipboardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "clipfilesXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& d : collect_local_files(state, paths)) out.push_back(d.name);
    return out;
  }
  ContentsAnswer ask(int32_t index, uint32_t flags, uint64_t position = 0, uint32_t size = 0,
                     std::optional<uint32_t> clip = std::nullopt) {
    return read_file_contents(state, {77, index, flags, position, size, clip});
  }
  fs::path root;
  FileTransferState state;
};

TEST_F(ClipboardFiles, WalkOrderKindsAndLinks) {
  write(root / "Docs/b.txt", "bee");
  write(root / "Docs/A.txt", "a");
  write(root / "elsewhere/secret.txt", "s");
  fs::create_directory_symlink(root / "elsewhere", root / "Docs/link");
  fs::create_symlink(root / "elsewhere/secret.txt", root / "Docs/filelink");
  fs::create_directory_symlink(root / "Docs", root / "top-link");
  write(root / "plain.txt", "12345");

  auto list = collect_local_files(
      state, {root / "Docs", root / "top-link", root / "plain.txt", "/", root / "missing"});
  std::vector<std::string> got;
  for (const auto& d : list) got.push_back(d.name);
  // Links inside a folder are left out; a copied link is walked as its folder; the root and a
  // missing path are left out silently.
  EXPECT_EQ(got, (std::vector<std::string>{"Docs", "Docs\\A.txt", "Docs\\b.txt", "top-link",
                                           "top-link\\A.txt", "top-link\\b.txt", "plain.txt"}));
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].attributes, cl::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_FALSE(list[0].size);
  EXPECT_EQ(list[2].attributes, cl::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(list[2].size, 3u);
  ASSERT_TRUE(list[6].last_write_time);
  EXPECT_GT(*list[6].last_write_time, 116444736000000000ull);
}

TEST_F(ClipboardFiles, NamesAndLimits) {
  // A relative path of exactly 259 UTF-16 units is offered, 260 is not; a character outside
  // the Basic Multilingual Plane counts as two units.
  const std::string dir(100, 'd');
  write(root / dir / std::string(158, 'x'), "");
  write(root / dir / std::string(159, 'y'), "");
  write(root / dir / ("\xF0\x9F\x98\x80" + std::string(156, 'z')), "");  // 2 + 156 = 158
  write(root / dir / ("\xF0\x9F\x98\x80" + std::string(157, 'w')), "");  // 159
  write(root / dir / "a:b", "");
  write(root / dir / "q?dir/inner.txt", "");
  write(root / dir / "ok.txt", "");
  const auto got = names({root / dir});
  EXPECT_EQ(got,
            (std::vector<std::string>{dir, dir + "\\ok.txt", dir + "\\" + std::string(158, 'x'),
                                      dir + "\\\xF0\x9F\x98\x80" + std::string(156, 'z')}));

  // Depth: levels 0 to 32 are listed, level 33 is not.
  fs::path deep = root / "deep";
  for (int i = 0; i < 34; ++i) deep /= "n";
  fs::create_directories(deep);
  EXPECT_EQ(names({root / "deep"}).size(), 33u);

  // Entries: 1000 at most; a folder that is the 1000th entry is listed without its contents.
  for (int i = 0; i < 998; ++i) write(root / "many" / std::to_string(100000 + i), "");
  write(root / "more/inside.txt", "");
  auto many = names({root / "many", root / "more"});
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.back(), "more");
  write(root / "many/999999", "");
  EXPECT_EQ(names({root / "many", root / "more"}).size(), 1000u);
}

TEST_F(ClipboardFiles, ContentsAnswers) {
  write(root / "Docs/A.txt", "hello world");
  write(root / "Docs/sub/c.bin", std::string(100, 'c'));
  collect_local_files(state, {root / "Docs"});  // Docs, A.txt, sub, sub\c.bin

  auto size = ask(1, cl::FILECONTENTS_SIZE);
  EXPECT_FALSE(size.error);
  EXPECT_EQ(size.stream_id, 77u);
  EXPECT_EQ(size.data, (std::vector<uint8_t>{11, 0, 0, 0, 0, 0, 0, 0}));
  auto range = ask(1, cl::FILECONTENTS_RANGE, 6, 100);
  EXPECT_EQ(std::string(range.data.begin(), range.data.end()), "world");
  struct Case {
    int32_t index;
    uint32_t flags;
    uint64_t position;
    uint32_t size;
    bool error;
    size_t bytes;
  };
  for (const Case& c : std::vector<Case>{
           {3, cl::FILECONTENTS_RANGE, 0, 60, false, 60},
           {1, cl::FILECONTENTS_RANGE, 11, 10, false, 0},        // at the end
           {1, cl::FILECONTENTS_RANGE, 1u << 30, 10, false, 0},  // beyond it
           {1, cl::FILECONTENTS_RANGE, 0, 0, false, 0},          // nothing asked
           {0, cl::FILECONTENTS_SIZE, 0, 0, true, 0},            // a folder
           {-1, cl::FILECONTENTS_SIZE, 0, 0, true, 0},
           {4, cl::FILECONTENTS_SIZE, 0, 0, true, 0},
       }) {
    auto a = ask(c.index, c.flags, c.position, c.size);
    EXPECT_EQ(a.error, c.error) << c.index << " " << c.position;
    EXPECT_EQ(a.data.size(), c.bytes) << c.index << " " << c.position;
    EXPECT_EQ(a.stream_id, 77u);
  }
}

TEST_F(ClipboardFiles, SwappedFilesAreRefused) {
  write(root / "Docs/A.txt", "mine");
  write(root / "Docs/sub/c.txt", "mine too");
  write(root / "Docs/keep.txt", "kept");
  write(root / "secret/c.txt", "secret");
  write(root / "secret/A.txt", "secret");
  collect_local_files(state, {root / "Docs"});  // Docs, A.txt, keep.txt, sub, sub\c.txt

  // A file replaced by a link, or by another file, after the walk.
  fs::remove(root / "Docs/A.txt");
  fs::create_symlink(root / "secret/A.txt", root / "Docs/A.txt");
  EXPECT_TRUE(ask(1, cl::FILECONTENTS_RANGE, 0, 100).error);
  fs::rename(root / "Docs/keep.txt", root / "keep-old.txt");  // its inode stays in use
  write(root / "Docs/keep.txt", "other");
  EXPECT_TRUE(ask(2, cl::FILECONTENTS_SIZE).error);
  // A folder on the way replaced by a link to another folder.
  EXPECT_FALSE(ask(4, cl::FILECONTENTS_SIZE).error);
  fs::rename(root / "Docs/sub", root / "Docs/sub-old");
  fs::create_directory_symlink(root / "secret", root / "Docs/sub");
  EXPECT_TRUE(ask(4, cl::FILECONTENTS_RANGE, 0, 100).error);
}

TEST_F(ClipboardFiles, LockedListsOutliveANewCopy) {
  write(root / "one.txt", "1");
  write(root / "two.txt", "22");
  collect_local_files(state, {root / "one.txt"});
  lock(state, 5);
  collect_local_files(state, {root / "two.txt"});
  EXPECT_EQ(ask(0, cl::FILECONTENTS_SIZE, 0, 0, 5).data[0], 1);
  EXPECT_EQ(ask(0, cl::FILECONTENTS_SIZE, 0, 0, 9).data[0], 2);  // never locked: current list
  EXPECT_EQ(ask(0, cl::FILECONTENTS_SIZE).data[0], 2);
  unlock(state, 5);
  EXPECT_EQ(ask(0, cl::FILECONTENTS_SIZE, 0, 0, 5).data[0], 2);
}

TEST_F(ClipboardFiles, NamesAreDecodedStrictly) {
  // Bytes that are not UTF-8 (overlong forms, encoded surrogates, values past U+10FFFF, cut
  // sequences) become U+FFFD each; none may turn into a dot or a slash on the way.
  const std::string bad = "\xEF\xBF\xBD";
  const struct {
    std::string raw, offered;
  } cases[] = {
      {"\xC0\xAE\xC0\xAE", bad + bad + bad + bad},
      {"\xC0\xAE", bad + bad},
      {"a\xE0\x80\xAE"
       "b",
       "a" + bad + bad + bad + "b"},
      {"x\xC0\xAF", "x" + bad + bad},
      {"s\xED\xA0\x80", "s" + bad + bad + bad},
      {"p\xF4\x90\x80\x80", "p" + bad + bad + bad + bad},
      {"cut\xE2\x82", "cut" + bad + bad},
      {"ok\xC3\xA9\xF0\x9F\x98\x80", "ok\xC3\xA9\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    write(root / c.raw, "x");
    EXPECT_EQ(names({root / c.raw}), std::vector<std::string>{c.offered}) << c.offered;
    fs::remove(root / c.raw);
  }
  write(root / "dir/\xC0\xAE\xC0\xAE/inner.txt", "x");
  EXPECT_EQ(names({root / "dir"}),
            (std::vector<std::string>{"dir", "dir\\" + bad + bad + bad + bad,
                                      "dir\\" + bad + bad + bad + bad + "\\inner.txt"}));
}

TEST(ClipboardUriList, LocalPathsOnly) {
  EXPECT_EQ(paths_from_uri_list("copy\nfile:///tmp/a%20b\r\n# note\r\nhttp://x/y\r\n"
                                "file://localhost/tmp/%C3%A9\nfile://other/tmp/z\n"
                                "file:///tmp/nul%00x\n"),
            (std::vector<fs::path>{"/tmp/a b", "/tmp/\xC3\xA9"}));
}

}  // namespace
}  // namespace tarnhollow::session_rdp::clipboard
