/*
 * Checks line diffs, titles and whole reports against results written out by hand, and the
 * smallest possible number of changes against the external diff program. Diffs are flattened into
 * short strings so that a case fits on one line. The random rounds use a fixed seed, so a failing
 * round can be repeated. That test needs diff on the search path and fails without it.
 */
#include "core/docs/compare.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testing/testing.h"

// POSIX leaves the declaration of this variable to the program. It hands the child the parent's
// environment.
extern char** environ;

namespace orvalin::vergleich {
namespace {

using model::Lane;
// The distance between two anchors: S is anchor 1 in version 1, S + 1 its version 2, and 2 * S
// anchor 2.
constexpr uint64_t S = 100'000'000;

// Writes each line as sign, left number, "/", right number, ":" and text, with "_" for a missing
// number. An added second line "b" becomes "+_/2:b ".
std::string ops(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& l : lines) {
    out += l.op;
    out += l.left ? std::to_string(*l.left) : "_";
    out += "/";
    out += l.right ? std::to_string(*l.right) : "_";
    out += ":" + l.text + " ";
  }
  return out;
}

TEST(LineDiff, Cases) {
  struct C {
    std::string left, right, want;
  };
  // An empty text counts as one empty line, so "" against "a" is a removal and an addition. Where
  // several alignments are equally short, removals come first: "a b c" against "c b a" keeps the
  // c.
  const std::vector<C> cases = {
      {"a", "a\nb", " 1/1:a +_/2:b "},
      {"a\n", "a", " 1/1:a -2/_: "},
      {"a", "a\n", " 1/1:a +_/2: "},
      {"a\r\nb", "a\nb", "-1/_:a\r +_/1:a  2/2:b "},
      {"1\n2\n3", "1\nx\n3", " 1/1:1 -2/_:2 +_/2:x  3/3:3 "},
      {"", "", " 1/1: "},
      {"", "a", "-1/_: +_/1:a "},
      {"a\nb\nc", "c\nb\na", "-1/_:a -2/_:b  3/1:c +_/2:b +_/3:a "},
      {"x\ny", "y\nx", "-1/_:x  2/1:y +_/2:x "},
  };
  for (const C& c : cases) EXPECT_EQ(ops(line_diff(c.left, c.right)), c.want) << c.left << " | " << c.right;
}

TEST(LineDiff, BeyondTheTableListsRemovalsThenAdditions) {
  std::string l, r;
  // With 3000 different lines on each side the middle needs 3001 * 3001 = 9006001 counters, more
  // than the limit of 4000000.
  for (int i = 0; i < 3000; ++i) {
    l += "l" + std::to_string(i) + "\n";
    r += "r" + std::to_string(i) + "\n";
  }
  l = "same\n" + l;
  r = "same\n" + r;
  const auto lines = line_diff(l, r);
  // The shared first line, both middles, and the empty piece after the last line feed, which is
  // common to both sides.
  ASSERT_EQ(lines.size(), 1u + 3000u + 3000u + 1u);
  EXPECT_EQ(lines[0].op, ' ');
  for (size_t i = 1; i <= 3000; ++i) ASSERT_EQ(lines[i].op, '-');
  for (size_t i = 3001; i <= 6000; ++i) ASSERT_EQ(lines[i].op, '+');
  EXPECT_EQ(lines.back().op, ' ');
  EXPECT_EQ(lines.back().left, 3002u);
  EXPECT_EQ(lines.back().right, 3002u);
  // A small edit in a long text stays within the table: prefix and suffix
  // are cut off first.
  std::string big;
  for (int i = 0; i < 100000; ++i) big += std::to_string(i) + "\n";
  std::string edited = big;
  // The search includes the line feeds around the number so that it hits a whole line; adding 1
  // steps over the leading one, and 5 is the length of "50000".
  edited.replace(edited.find("\n50000\n") + 1, 5, "fifty");
  const auto small = line_diff(big, edited);
  size_t changed = 0;
  for (const Line& x : small) changed += x.op != ' ';
  EXPECT_EQ(changed, 2u);
}

// Runs argv with standard output into `out`; the exit status or -1.
int run_to_file(const std::vector<std::string>& argv, const std::filesystem::path& out) {
  std::vector<char*> args;
  // The pointers refer to the caller's strings, which live until the call returns. The list must
  // end in a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  // Searches PATH for the program and returns an error number instead of setting errno.
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; only other errors give up.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal has no exit status and is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both are minimal: the numbers of removed and added lines equal GNU diff's.
TEST(LineDiff, AgreesWithGnuDiffMinimal) {
  orvtest::TempDir dir;
  std::mt19937 rng(43);
  for (int round = 0; round < 60; ++round) {
    const int n = static_cast<int>(rng() % 400), m = static_cast<int>(rng() % 400);
    // Only 2 to 13 different lines, so nearly every line repeats and many alignments compete. That
    // is where a diff that is not minimal would show.
    const int alphabet = 2 + static_cast<int>(rng() % 12);
    std::string a, b;
    for (int i = 0; i < n; ++i) a += "line " + std::to_string(rng() % alphabet) + "\n";
    for (int i = 0; i < m; ++i) b += "line " + std::to_string(rng() % alphabet) + "\n";
    // The temporary stream closes at the end of the statement, so the file is complete before diff
    // reads it.
    std::ofstream(dir / "a") << a;
    std::ofstream(dir / "b") << b;
    const int rc = run_to_file({"diff", "--minimal", (dir / "a").string(), (dir / "b").string()}, dir / "out");
    // diff exits with 0 for equal files and 1 for different ones; other values mean trouble.
    ASSERT_TRUE(rc == 0 || rc == 1) << "diff did not run";
    std::ifstream out(dir / "out");
    uint64_t gnu_del = 0, gnu_add = 0;
    // In the normal format these prefixes mark removed and added lines. Position lines and "---"
    // start differently and are not counted.
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("< ")) ++gnu_del;
      if (line.starts_with("> ")) ++gnu_add;
    }
    uint64_t del = 0, add = 0, left = 0, right = 0;
    for (const Line& l : line_diff(a, b)) {
      del += l.op == '-';
      add += l.op == '+';
      // The numbers on each side must run 1, 2, 3 without gaps, which also shows that no line was
      // lost or repeated.
      if (l.left) {
        ASSERT_EQ(*l.left, ++left);
      }
      if (l.right) {
        ASSERT_EQ(*l.right, ++right);
      }
    }
    // The empty last piece is the same on both sides, so it is never part of these counts.
    EXPECT_EQ(del, gnu_del) << "round " << round;
    EXPECT_EQ(add, gnu_add) << "round " << round;
    EXPECT_EQ(left, static_cast<uint64_t>(n) + 1);  // the empty piece after the last line feed
    EXPECT_EQ(right, static_cast<uint64_t>(m) + 1);
  }
}

TEST(Compare, Titles) {
  EXPECT_EQ(title("\n \n  two spaces\nnext"), "  two spaces");
  EXPECT_EQ(title("a\r\nb"), "a");
  EXPECT_EQ(title(" \n\t\n"), "");
  EXPECT_EQ(title(""), "");
  std::string longer;
  for (int i = 0; i < 130; ++i) longer += "ü";
  // "ü" takes two bytes in UTF-8, so 120 characters are 240 bytes. A cut counted in bytes would
  // stop after 60.
  EXPECT_EQ(title(longer), longer.substr(0, 240));
}

std::string record(uint64_t id, const std::string& name, uint64_t size, const std::string& sha) {
  store::attach::Attachment a;
  a.id = id;
  a.name = name;
  a.size = size;
  a.sha256 = sha;
  a.user = "anna";
  return a.to_cell();
}

TEST(Compare, CellsAndAttachments) {
  const std::string d1(64, 'a'), d2(64, 'b');
  // The cell with v = 2 is neither content nor a record and must leave no trace. Records 1 and 2
  // have the same name apart from case, so the second, with size 11, stands for the left side.
  const std::vector<Cell> left = {
      {Lane::NL, S, "same"},
      {Lane::NL, S + 1, "old\ntext"},
      {Lane::NR, S, "gone\nnow\n"},
      {Lane::NL, 2, "head, not content"},
      {Lane::NL, 1'000'001, record(1, "Bild.png", 10, d1)},
      {Lane::NL, 1'000'002, record(2, "bild.PNG", 11, d1)},
      {Lane::NL, 1'000'003, record(3, "only-left.pdf", 5, d1)},
      {Lane::NL, 1'000'004, record(4, "same.txt", 1, d1)},
  };
  // Anchor 2 comes twice on lane NL, and the later text wins. The record on lane NR must be
  // ignored.
  const std::vector<Cell> right = {
      {Lane::NL, S, "same"},
      {Lane::NL, S + 1, "old\nnew text\nmore"},
      {Lane::NL, 2 * S, "a\nb"},
      {Lane::NL, 2 * S, "overwritten"},
      {Lane::NR, 2 * S, "\n\n  a"},
      {Lane::NL, 1'000'001, record(1, "BILD.png", 12, d2)},
      {Lane::NL, 1'000'005, record(5, "only-right", 7, d1)},
      {Lane::NL, 1'000'004, record(4, "same.txt", 1, d1)},
      {Lane::NR, 1'000'009, record(9, "on NR", 1, d1)},
  };
  const Report rep = compare(left, right);
  EXPECT_EQ(rep.same, 1u);
  // Three of the left cells lie at or above S. On the right five do, but two share a key, which
  // leaves four.
  EXPECT_EQ(rep.left_cells, 3u);
  EXPECT_EQ(rep.right_cells, 4u);
  // "gone\nnow\n" counts as two removed lines, without the empty piece after the end. The last
  // entry counts its blank lines as added but takes its title from the third, indentation
  // included.
  const std::vector<Entry> want = {
      {S, Lane::NR, 1, 1, Status::missing, 0, 2, "gone"},
      {S + 1, Lane::NL, 1, 2, Status::changed, 2, 1, "old"},
      {2 * S, Lane::NL, 2, 1, Status::new_, 1, 0, "overwritten"},
      {2 * S, Lane::NR, 2, 1, Status::new_, 3, 0, "  a"},
  };
  EXPECT_EQ(rep.entries, want);
  const std::vector<AttachDiff> attach = {
      {"BILD.png", Status::changed, 11, 12},
      {"only-left.pdf", Status::missing, 5, std::nullopt},
      {"only-right", Status::new_, std::nullopt, 7},
  };
  EXPECT_EQ(rep.attachments, attach);

  // Unsorted output is used so that the order of the fields is checked as well.
  auto fields = orvdb::val::Val(Report::to_fields(rep)).to_json_unsorted();
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->starts_with(
      R"({"entries":[{"v":100000000,"lane":"NR","k":1,"n":1,"status":"missing","added":0,"removed":2,"title":"gone"},)"))
      << *fields;
  EXPECT_TRUE(fields->ends_with(
      R"({"name":"only-right","status":"new","size_left":null,"size_right":7}],"same":1,"left_cells":3,"right_cells":4})"))
      << *fields;
  EXPECT_EQ(*lines_val(line_diff("a", "b")).to_json_unsorted(),
            R"([{"op":"-","left":1,"right":null,"text":"a"},{"op":"+","left":null,"right":1,"text":"b"}])");

  // A side compared with itself reports nothing and counts its three content cells as the same.
  const Report equal = compare(left, left);
  EXPECT_TRUE(equal.entries.empty());
  EXPECT_TRUE(equal.attachments.empty());
  EXPECT_EQ(equal.same, 3u);
}

}  // namespace
}  // namespace orvalin::vergleich
