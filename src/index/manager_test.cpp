#include "index/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include "index/test_support.h"
#include "index/worker_pool.h"

namespace korvo::index {
namespace {

using testing::TempDir;

void set_mtime(const std::string& path, time_t secs, long nanos) {
  timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::optional<ProcessedFile> process(const TempDir& root, const std::string& rel,
                                     const FileMap& stored = {}, uint64_t max_lines = 800) {
  return process_file_standalone(root / rel, root.str(), stored, max_lines);
}

TEST(ProcessFile, NewFileGivesBlobsAndEntry) {
  TempDir root;
  testing::write_file(root / "src/a.py", "print(1)\n");
  set_mtime(root / "src/a.py", 1700000000, 250);
  auto r = process(root, "src/a.py");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->path, "src/a.py");
  EXPECT_EQ(r->entry.mtime_secs, 1700000000u);
  EXPECT_EQ(r->entry.mtime_nanos, 250u);
  EXPECT_EQ(r->entry.size, 9u);
  ASSERT_TRUE(r->new_blobs.has_value());
  ASSERT_EQ(r->new_blobs->size(), 1u);
  EXPECT_EQ((*r->new_blobs)[0].path, "src/a.py");
  EXPECT_EQ((*r->new_blobs)[0].content, "print(1)\n");
  EXPECT_EQ(r->entry.blob_names,
            std::vector<std::string>{calculate_blob_name("src/a.py", "print(1)\n")});
}

TEST(ProcessFile, UnchangedTimeAndSizeReuseWithoutReading) {
  TempDir root;
  testing::write_file(root / "a.c", "int a;\n");
  set_mtime(root / "a.c", 1700000000, 5000);
  auto first = process(root, "a.c");
  ASSERT_TRUE(first && first->new_blobs);
  FileMap stored{{"a.c", first->entry}};

  // Same size, same time, other bytes: only metadata is consulted.
  testing::write_file(root / "a.c", "int b;\n");
  set_mtime(root / "a.c", 1700000000, 5000);
  auto again = process(root, "a.c", stored);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->new_blobs.has_value());
  EXPECT_EQ(again->entry, first->entry);

  // Touched: new nanoseconds make it read; the same content gives the same
  // names, so nothing is new and the entry takes the new time.
  testing::write_file(root / "a.c", "int a;\n");
  set_mtime(root / "a.c", 1700000000, 6000);
  auto touched = process(root, "a.c", stored);
  ASSERT_TRUE(touched.has_value());
  EXPECT_FALSE(touched->new_blobs.has_value());
  EXPECT_EQ(touched->entry.blob_names, first->entry.blob_names);
  EXPECT_EQ(touched->entry.mtime_nanos, 6000u);

  // Touched and edited: new names and the blobs to send.
  testing::write_file(root / "a.c", "int c;\n");
  set_mtime(root / "a.c", 1700000000, 7000);
  auto edited = process(root, "a.c", stored);
  ASSERT_TRUE(edited && edited->new_blobs);
  EXPECT_NE(edited->entry.blob_names, first->entry.blob_names);
}

// A file read again is first compared by its bytes' hash with the stored
// one: the same size and hash keep the stored names without decoding or
// splitting the text (the stale names below show that nothing was remade);
// anything else names the content again.
TEST(ProcessFile, TheStoredContentHashSparesNamingTheSameBytes) {
  TempDir root;
  const std::string content = "int a;\n";
  testing::write_file(root / "a.c", content);
  set_mtime(root / "a.c", 1700000000, 9000);
  const std::vector<std::string> real = {calculate_blob_name("a.c", content)};
  const std::vector<std::string> stale = {std::string(64, 'e')};
  const ContentHash same = content_hash_of(content);
  const ContentHash other = content_hash_of("int b;\n");

  struct Case {
    const char* name;
    ContentHash stored_hash;  // zero: not known
    uint64_t stored_size;
    std::vector<std::string> stored_names;
    bool new_blobs;
    std::vector<std::string> names;  // of the result
  } cases[] = {
      {"same bytes", same, content.size(), stale, false, stale},
      {"same size, other bytes", other, content.size(), stale, true, real},
      {"same hash, other size", same, content.size() + 1, stale, true, real},
      {"no stored hash, same names", {}, content.size(), real, false, real},
      {"no stored hash, other names", {}, content.size(), stale, true, real},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMap stored{
        {"a.c", FileEntry{1700000000, 1000, c.stored_size, c.stored_names, c.stored_hash}}};
    auto r = process(root, "a.c", stored);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->new_blobs.has_value(), c.new_blobs);
    EXPECT_EQ(r->entry.blob_names, c.names);
    EXPECT_EQ(r->entry.content_hash, same);  // what the next run compares with
    EXPECT_EQ(r->entry.mtime_nanos, 9000u);
    EXPECT_EQ(r->entry.size, content.size());
  }
}

TEST(ProcessFile, WholeSecondTimesForceAContentCheck) {
  TempDir root;
  testing::write_file(root / "a.c", "int a;\n");
  set_mtime(root / "a.c", 1700000000, 0);
  auto first = process(root, "a.c");
  ASSERT_TRUE(first.has_value());
  FileMap stored{{"a.c", first->entry}};

  auto same = process(root, "a.c", stored);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->new_blobs.has_value());
  EXPECT_EQ(same->entry, first->entry);

  // Changed within the same second, same size: detected by the content.
  testing::write_file(root / "a.c", "int b;\n");
  set_mtime(root / "a.c", 1700000000, 0);
  auto changed = process(root, "a.c", stored);
  ASSERT_TRUE(changed && changed->new_blobs);
  EXPECT_NE(changed->entry.blob_names, first->entry.blob_names);
  EXPECT_EQ(changed->entry.mtime_nanos, 0u);

  // A stored entry without blob names is never reused.
  FileMap nameless{{"a.c", FileEntry{1700000000, 0, 7, {}}}};
  auto from_nameless = process(root, "a.c", nameless);
  ASSERT_TRUE(from_nameless && from_nameless->new_blobs);
}

// A tree unpacked from an archive carries whole-second times. Such a time
// before the second in which the index was written is trusted with the size
// (the file is not read); from that second on, or for an entry marked for a
// recheck, the content decides.
TEST(ProcessFile, WholeSecondTimesBeforeTheIndexAreTrusted) {
  constexpr time_t kT = 1700000000;
  TempDir root;
  testing::write_file(root / "a.c", "int a;\n");
  set_mtime(root / "a.c", kT, 0);
  auto first = process(root, "a.c");
  ASSERT_TRUE(first && first->new_blobs);
  ASSERT_EQ(first->entry.mtime_nanos, 0u);

  struct Case {
    const char* name;
    int64_t index_written;  // 0: unknown
    uint32_t stored_nanos;
    const char* content;  // written over a.c, time set back to kT
    bool trusted;         // reused without reading: the stale names stay
  } cases[] = {
      {"time before the index's second", kT + 1, 0, "int b;\n", true},
      {"long before", kT + 86400, 0, "int b;\n", true},
      {"time in the index's second", kT, 0, "int b;\n", false},
      {"time after the index", kT - 5, 0, "int b;\n", false},
      {"index time unknown", 0, 0, "int b;\n", false},
      {"entry marked for a recheck", kT + 1, kRecheckNanos, "int b;\n", false},
      {"other size", kT + 1, 0, "int bb;\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEntry old = first->entry;
    old.mtime_nanos = c.stored_nanos;
    FileMap stored{{"a.c", old}};
    testing::write_file(root / "a.c", c.content);
    set_mtime(root / "a.c", kT, 0);
    FileChecks checks;
    checks.index_written_secs = c.index_written;
    checks.run_started_secs = kT + 100000;
    auto r = process_file_standalone(root / "a.c", root.str(), stored, checks);
    ASSERT_TRUE(r.has_value());
    if (c.trusted) {
      EXPECT_FALSE(r->new_blobs.has_value());
      EXPECT_EQ(r->entry, first->entry);
    } else {
      ASSERT_TRUE(r->new_blobs.has_value());
      EXPECT_EQ(r->entry.blob_names,
                std::vector<std::string>{calculate_blob_name("a.c", c.content)});
      EXPECT_EQ(r->entry.mtime_nanos, 0u);
    }
  }
}

// A file whose whole-second time is not before the second in which its
// content was read can change again within that second, unseen by time and
// size, after the read; its entry is marked so that the next run reads it
// whatever the index's time.
TEST(ProcessFile, WholeSecondFilesReadInTheirOwnSecondAreMarked) {
  constexpr time_t kT = 1700000000;
  TempDir root;
  struct Case {
    const char* name;
    int64_t run_started;
    long file_nanos;
    uint32_t want_nanos;
  } cases[] = {
      {"read in the file's second", kT, 0, kRecheckNanos},
      {"read before the file's time", kT - 3, 0, kRecheckNanos},
      {"read a second later", kT + 1, 0, 0},
      {"sub-second time: never marked", kT, 250, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(root / "a.c", "int a;\n");
    set_mtime(root / "a.c", kT, c.file_nanos);
    FileChecks checks;
    checks.run_started_secs = c.run_started;
    auto r = process_file_standalone(root / "a.c", root.str(), {}, checks);
    ASSERT_TRUE(r && r->new_blobs);
    EXPECT_EQ(r->entry.mtime_nanos, c.want_nanos);

    // The same content checked again keeps the mark as the times say.
    FileMap stored{{"a.c", r->entry}};
    auto again = process_file_standalone(root / "a.c", root.str(), stored, checks);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->new_blobs.has_value());
    EXPECT_EQ(again->entry.mtime_nanos, c.want_nanos);

    if (c.file_nanos != 0) continue;
    // Changed in that same second after the read: the index written later
    // does not hide it when the entry carries the mark.
    testing::write_file(root / "a.c", "int b;\n");
    set_mtime(root / "a.c", kT, 0);
    FileChecks next;
    next.index_written_secs = kT + 2;
    next.run_started_secs = kT + 10;
    auto changed = process_file_standalone(root / "a.c", root.str(), stored, next);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->new_blobs.has_value(), c.want_nanos == kRecheckNanos);
  }
}

TEST(ProcessFile, SkipReasonsAndTheFileSizeSetting) {
  TempDir root;
  testing::write_file(root / "big.c", std::string(200000, 'x'));
  testing::write_file(root / "bin.txt", std::string(40, 'a') + std::string(10, '\0'));
  testing::write_file(root / "ok.c", "int x;\n");
  struct Case {
    const char* rel;
    uint64_t limit;
    bool kept;
    SkipReason why;
  } cases[] = {
      {"big.c", 131072, false, SkipReason::TooLarge},
      {"big.c", 200000, true, {}},
      {"big.c", 199999, false, SkipReason::TooLarge},
      {"bin.txt", 131072, false, SkipReason::Binary},
      {"ok.c", 7, true, {}},
      {"ok.c", 6, false, SkipReason::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " " + std::to_string(c.limit));
    FileChecks checks;
    checks.max_file_bytes = c.limit;
    auto why = static_cast<SkipReason>(kSkipReasonCount);
    auto r = process_file_standalone(root / c.rel, root.str(), {}, checks, &why);
    EXPECT_EQ(r.has_value(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(ProcessFile, SkipsAndKeepsAsTheRulesSay) {
  TempDir root;
  const FileEntry old{1, 2, 3, {std::string(64, 'f')}};
  testing::write_file(root / "limit.txt", std::string(kMaxFileBytes, 'x'));
  testing::write_file(root / "over.txt", std::string(kMaxFileBytes + 1, 'x'));
  testing::write_file(root / "bin.txt", std::string(40, 'a') + std::string(10, '\0'));
  testing::write_file(root / "ff.txt", std::string(200, '\f'));
  // Each byte 0xE9 becomes two bytes of UTF-8: too long after decoding.
  testing::write_file(root / "wide.txt", std::string(kMaxFileBytes - 1, '\xE9') + "a");
  std::filesystem::create_directory(root / "dir.txt");
  ASSERT_EQ(::symlink("loop.txt", (root / "loop.txt").c_str()), 0);

  EXPECT_TRUE(process(root, "limit.txt").has_value());
  EXPECT_FALSE(process(root, "over.txt").has_value());
  EXPECT_FALSE(process(root, "bin.txt").has_value());
  EXPECT_FALSE(process(root, "wide.txt").has_value());
  auto ff = process(root, "ff.txt");
  ASSERT_TRUE(ff && ff->new_blobs);
  ASSERT_EQ(ff->new_blobs->size(), 1u);
  EXPECT_EQ((*ff->new_blobs)[0].content, "");

  // Gone: absent, even with a stored entry.
  EXPECT_FALSE(process(root, "gone.txt", {{"gone.txt", old}}).has_value());
  // Other errors keep the stored entry (a read error here, a stat error for
  // the link loop), or give nothing without one.
  for (const char* rel : {"dir.txt", "loop.txt"}) {
    SCOPED_TRACE(rel);
    auto kept = process(root, rel, {{rel, old}});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->entry, old);
    EXPECT_FALSE(kept->new_blobs.has_value());
    EXPECT_FALSE(process(root, rel).has_value());
  }
  // Outside the root.
  EXPECT_FALSE(process_file_standalone("/etc/hostname", root.str(), {}, 800).has_value());
}

TEST(ProcessFile, LinesPerBlobSplits) {
  TempDir root;
  std::string text;
  for (int i = 0; i < 5; ++i) text += "l" + std::to_string(i) + "\n";
  testing::write_file(root / "f.txt", text);
  auto r = process(root, "f.txt", {}, 2);
  ASSERT_TRUE(r && r->new_blobs);
  ASSERT_EQ(r->new_blobs->size(), 3u);
  EXPECT_EQ((*r->new_blobs)[2].path, "f.txt#chunk3of3");
  ASSERT_EQ(r->entry.blob_names.size(), 3u);
  EXPECT_EQ(r->entry.blob_names[2], calculate_blob_name("f.txt#chunk3of3", "l4"));
}

TEST(ReadFileBlobsAs, GivesTheBlobsOnlyWhileTheFileHoldsWhatItsEntryNames) {
  TempDir root;
  const std::string made_from = "line 1\nline 2\nline 3\n";
  struct Case {
    const char* what;
    std::string now;  // the file's bytes when read again
    bool hash_known;  // the entry keeps a content hash
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", made_from, true, true},
      {"unchanged, entry without a hash", made_from, false, true},
      {"same size, other bytes", "line 1\nline 2\nline 4\n", true, false},
      {"same size, other bytes, entry without a hash", "line 1\nline 2\nline 4\n", false, false},
      {"grown", made_from + "line 4\n", true, false},
      {"now binary", std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::write_file(root / "a.txt", made_from);
    auto first = process(root, "a.txt", {}, 2);
    ASSERT_TRUE(first && first->new_blobs);
    ASSERT_EQ(first->entry.blob_names.size(), 2u);
    FileEntry entry = first->entry;
    if (!c.hash_known) entry.content_hash = {};
    testing::write_file(root / "a.txt", c.now);
    auto blobs = read_file_blobs_as(root / "a.txt", "a.txt", entry, 2);
    ASSERT_EQ(blobs.has_value(), c.same);
    if (!c.same) continue;
    ASSERT_EQ(blobs->size(), 2u);
    for (size_t i = 0; i < blobs->size(); ++i) {
      EXPECT_EQ((*blobs)[i].path, (*first->new_blobs)[i].path);
      EXPECT_EQ((*blobs)[i].content, (*first->new_blobs)[i].content);
    }
  }
  EXPECT_FALSE(read_file_blobs_as(root / "gone.txt", "gone.txt", FileEntry{}, 2).has_value());
}

TEST(MergeResults, BuildsTheNextIndex) {
  std::vector<ProcessedFile> results;
  results.push_back({"a", FileEntry{1, 0, 1, {"n1", "n2"}}, std::nullopt});
  results.push_back({"b", FileEntry{2, 0, 2, {"n3"}}, std::vector<Blob>{{"b", "x"}}});
  results.push_back({"c", FileEntry{3, 0, 3, {"n4", "n5"}},
                     std::vector<Blob>{{"c#chunk1of2", "y"}, {"c#chunk2of2", "z"}}});
  results.push_back({"a", FileEntry{9, 0, 9, {"n6"}}, std::nullopt});  // a later one replaces
  MergeResult m = merge_results(std::move(results), "hash");
  EXPECT_EQ(m.index.version, kIndexVersion);
  EXPECT_EQ(m.index.config_hash, "hash");
  ASSERT_EQ(m.index.files.size(), 3u);
  EXPECT_EQ(m.index.files.at("a").mtime_secs, 9u);
  EXPECT_EQ(m.reused_blobs, 3u);
  ASSERT_EQ(m.new_blobs.size(), 3u);
  EXPECT_EQ(m.new_blobs[0].path, "b");
  EXPECT_EQ(m.new_blobs[2].path, "c#chunk2of2");
}

TEST(WorkerPool, EveryIndexOnceAndErrorsReported) {
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> hits(1000);
    ASSERT_TRUE(parallel_for(hits.size(), [&](size_t i) { hits[i]++; }, threads).has_value());
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  EXPECT_TRUE(parallel_for(0, [](size_t) { throw std::runtime_error("never"); }).has_value());
  auto r = parallel_for(100, [](size_t i) {
    if (i == 42) throw std::runtime_error("file 42 failed");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "file 42 failed");
}

TEST(IndexManager, CreateSetsUpTheProject) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  testing::write_file(root + "/main.py", "x = 1\n");
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->project_root(), root);
  EXPECT_EQ(m->index_path(), root + "/.korvod/index.bin");
  EXPECT_EQ(m->config_hash(), "cfc29cba31c1f77702ab055132af4658258682ef4102a8f3aec979db5405c4f7");
  EXPECT_EQ(testing::read_file(root + "/.gitignore"), ".korvod/\n");
  EXPECT_EQ(m->exclude_patterns().patterns().size(), 104u);

  auto m400 = IndexManager::create(testing::test_config(400), root);
  ASSERT_TRUE(m400.has_value());
  EXPECT_EQ(m400->config_hash(),
            "979973aaea32c336df4baec6cfaf2e3860816f667fab98e00de62c6f10b08f91");
}

TEST(IndexManager, TwoRunsReuseEverythingAndKeepOrder) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  for (int i = 0; i < 60; ++i)
    testing::write_file(root + "/src/f" + std::to_string(i) + ".rs", "fn f() {}\n");
  testing::write_file(root + "/bin.txt", std::string(20, '\0'));
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());

  std::vector<std::string> files = m->collect_files();
  ASSERT_EQ(files.size(), 62u);  // 60 sources, bin.txt, .gitignore
  IndexData stored = m->load_index();
  EXPECT_EQ(stored, IndexData{});
  auto results = m->process_files(files, stored.files);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 61u);  // the binary file is dropped
  // Results keep the order of the file list.
  size_t next = 0;
  for (const ProcessedFile& r : *results) {
    while (next < files.size() && files[next] != root + "/" + r.path) ++next;
    ASSERT_LT(next, files.size()) << r.path << " out of order";
  }
  MergeResult first = merge_results(std::move(*results), m->config_hash());
  EXPECT_EQ(first.reused_blobs, 0u);
  EXPECT_EQ(first.new_blobs.size(), 61u);
  ASSERT_TRUE(m->save_index(first.index).has_value());

  auto m2 = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m2.has_value());
  IndexData reloaded = m2->load_index();
  EXPECT_EQ(reloaded, first.index);
  auto again = m2->process_files(m2->collect_files(), reloaded.files);
  ASSERT_TRUE(again.has_value());
  MergeResult second = merge_results(std::move(*again), m2->config_hash());
  EXPECT_EQ(second.reused_blobs, 61u);
  EXPECT_TRUE(second.new_blobs.empty());
  EXPECT_EQ(second.index, first.index);

  // Another lines-per-blob setting throws the stored index away.
  auto m400 = IndexManager::create(testing::test_config(400), root);
  ASSERT_TRUE(m400.has_value());
  EXPECT_EQ(m400->load_index(), IndexData{});
}

TEST(IndexManager, ProcessFilesCanReleaseContentOnceNamed) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / ".korvod");
  // Lines longer than a short string's inline buffer, so that a blob's
  // content lives on the heap.
  const std::string line(60, 'x');
  testing::write_file(dir / "a.txt", "one" + line + "\ntwo" + line + "\nthree" + line + "\n");
  testing::write_file(dir / "b.txt", "b\n");
  auto m = IndexManager::create(testing::test_config(2), dir.str());
  ASSERT_TRUE(m.has_value());
  const std::vector<std::string> paths = {dir / "a.txt", dir / "b.txt"};
  auto kept = m->process_files(paths, {});
  auto released = m->process_files(paths, {}, IndexManager::ContentMode::Release);
  ASSERT_TRUE(kept.has_value() && released.has_value());
  ASSERT_EQ(kept->size(), 2u);
  ASSERT_EQ(released->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const ProcessedFile& k = (*kept)[i];
    const ProcessedFile& r = (*released)[i];
    EXPECT_EQ(r.path, k.path);
    EXPECT_EQ(r.entry, k.entry);
    ASSERT_TRUE(k.new_blobs && r.new_blobs);
    ASSERT_EQ(r.new_blobs->size(), k.new_blobs->size());
    ASSERT_EQ(r.new_blob_bytes.size(), k.new_blobs->size());
    for (size_t b = 0; b < k.new_blobs->size(); ++b) {
      EXPECT_EQ((*r.new_blobs)[b].path, (*k.new_blobs)[b].path);
      EXPECT_TRUE((*r.new_blobs)[b].content.empty());
      // Released means freed: an emptied string that kept its buffer would
      // hold the project's text for the whole run.
      EXPECT_EQ((*r.new_blobs)[b].content.capacity(), std::string().capacity());
      EXPECT_EQ(r.new_blob_bytes[b],
                (*k.new_blobs)[b].path.size() + (*k.new_blobs)[b].content.size());
    }
  }
  EXPECT_EQ((*kept)[0].new_blobs->size(), 2u);
}

TEST(IndexManager, ProcessFilesAgreesWithTheSingleFileRule) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 8; ++f) {
      testing::write_file(root + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".py",
                          "x = " + std::to_string(d * 10 + f) + "\n");
    }
  }
  testing::write_file(root + "/top.md", "# top\n");
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  auto first = m->process_files(m->collect_files(), {});
  ASSERT_TRUE(first.has_value());
  IndexData stored = merge_results(std::move(*first), m->config_hash()).index;

  // One file changed, one gone, one path listed three times (twice in a
  // row, once more after another directory), one outside any directory
  // group (the root), the rest unchanged.
  testing::write_file(root + "/d1/f3.py", "x = 'changed'\n");
  set_mtime(root + "/d1/f3.py", 1700000000, 5);
  std::filesystem::remove(root + "/d2/f0.py");
  std::vector<std::string> paths = m->collect_files();
  paths.push_back(root + "/d2/f0.py");
  paths.push_back(root + "/d3/f5.py");
  paths.push_back(root + "/d3/f5.py");
  paths.push_back(root + "/top.md");
  paths.push_back(root + "/d3/f5.py");

  std::vector<ProcessedFile> expected;
  for (const auto& p : paths) {
    if (auto r = process_file_standalone(p, m->project_root(), stored.files, 800))
      expected.push_back(*r);
  }
  auto got = m->process_files(paths, stored.files);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), expected.size());
  size_t reused = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ((*got)[i].path, expected[i].path);
    EXPECT_EQ((*got)[i].entry, expected[i].entry);
    EXPECT_EQ((*got)[i].new_blobs.has_value(), expected[i].new_blobs.has_value());
    if (!(*got)[i].new_blobs) ++reused;
  }
  EXPECT_EQ(reused, expected.size() - 1);  // all but d1/f3.py
}

// Unpacks files from a tar archive into root. Their times, made a day old
// with a sub-second part, come out in whole seconds, as archives keep them.
void untar_tree(const TempDir& tmp, const std::string& root,
                const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string staging = tmp / "staging";
  for (const auto& [rel, content] : files) {
    testing::write_file(staging + "/" + rel, content);
    set_mtime(staging + "/" + rel, ::time(nullptr) - 86400, 123456789);
  }
  std::filesystem::create_directories(root);
  const std::string cmd = "tar -cf '" + tmp.str() + "/tree.tar' -C '" + staging +
                          "' . && tar -xf '" + tmp.str() + "/tree.tar' -C '" + root + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// check_times's finding for `files` against `index` as stored: the paths
// (relative) it trusts, and whether it found the run unchanged.
struct Checked {
  std::set<std::string> trusted;
  bool unchanged = false;
  SkipReport skipped;
};
Checked check_times_of(const IndexManager& m, const std::vector<std::string>& files,
                       const IndexData& index) {
  const std::string bytes = encode_index(index).value();
  auto summary = summarize_index(bytes, index.config_hash);
  EXPECT_TRUE(summary.has_value());
  if (!summary) return {};
  auto found = m.check_times(files, *summary, m.file_checks(), RunControl{});
  EXPECT_TRUE(found.has_value());
  if (!found) return {};
  Checked out;
  for (size_t i = 0; i < files.size(); ++i)
    if (found->trusted.at(i) != 0) out.trusted.insert(files[i].substr(m.project_root().size() + 1));
  out.unchanged = found->unchanged;
  out.skipped = std::move(found->skipped);
  return out;
}

TEST(IndexManager, NoChangeRunOnAnUnpackedTreeReadsOnlyWhatItMust) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 30; ++i)
    files.emplace_back("src/f" + std::to_string(i) + ".c", "int v" + std::to_string(i) + ";\n");
  untar_tree(tmp, root, files);
  struct stat st;
  ASSERT_EQ(::stat((root + "/src/f0.c").c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "tar keeps whole seconds";
  const time_t tar_time = st.st_mtim.tv_sec;
  ASSERT_LT(tar_time, coarse_now_secs()) << "the archive was made in an earlier second";

  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  auto first = m->process_files(m->collect_files(), {});
  ASSERT_TRUE(first.has_value());
  MergeResult one = merge_results(std::move(*first), m->config_hash());
  ASSERT_EQ(one.new_blobs.size(), 31u);  // and .gitignore
  ASSERT_TRUE(m->save_index(one.index).has_value());
  ASSERT_EQ(::stat(m->index_path().c_str(), &st), 0);
  const time_t index_time = st.st_mtim.tv_sec;
  ASSERT_LT(tar_time, index_time);

  // f1.c changes behind the index's back with the same size and its old
  // time: trusted, so not read (what git does too). f2.c changes in the
  // index's second: read, and found changed.
  testing::write_file(root + "/src/f1.c", "int w1;\n");
  set_mtime(root + "/src/f1.c", tar_time, 0);
  testing::write_file(root + "/src/f2.c", "int w2;\n");
  set_mtime(root + "/src/f2.c", index_time, 0);

  IndexData stored = m->load_index();
  auto second = m->process_files(m->collect_files(), std::move(stored.files));
  ASSERT_TRUE(second.has_value());
  MergeResult two = merge_results(std::move(*second), m->config_hash());
  ASSERT_EQ(two.new_blobs.size(), 1u);
  EXPECT_EQ(two.new_blobs[0].path, "src/f2.c");
  EXPECT_EQ(two.new_blobs[0].content, "int w2;\n");
  EXPECT_EQ(two.index.files.at("src/f1.c"), one.index.files.at("src/f1.c"));
  EXPECT_EQ(two.reused_blobs, 30u);

  // The check of times alone trusts every file but f2.c.
  Checked checked = check_times_of(*m, m->collect_files(), m->load_index());
  EXPECT_FALSE(checked.unchanged);
  EXPECT_EQ(checked.trusted.size(), 30u);
  EXPECT_TRUE(checked.trusted.contains("src/f1.c"));
  EXPECT_FALSE(checked.trusted.contains("src/f2.c"));

  // The index run's own form decides the same: f2.c, changed within the
  // index's second, comes back with its new blob; f1.c keeps its entry.
  IndexData again = m->load_index();
  auto carried = m->carry_over(m->collect_files(), again.files, IndexManager::ContentMode::Release,
                               RunControl{});
  ASSERT_TRUE(carried.has_value());
  std::vector<std::string> changed;
  for (const auto& group : carried->changed)
    for (const ProcessedFile& r : group) changed.push_back(r.path);
  EXPECT_EQ(changed, std::vector<std::string>{"src/f2.c"});
  EXPECT_EQ(carried->replaced.size(), 1u);
  EXPECT_EQ(again.files.at("src/f1.c"), one.index.files.at("src/f1.c"));
  EXPECT_EQ(carried->reused_blobs, 30u);
}

// The index run carries the stored map over in place; the next index it
// makes must be the one that merging every file's result would make.
TEST(IndexManager, CarryOverMakesTheIndexThatMergingWould) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  const std::vector<std::string> names = {"a/kept.py",   "a/touched.py", "a/edited.py",
                                          "b/gone.py",   "b/binary.txt", "b/grown.py",
                                          "c/empty.txt", "c/split.md"};
  for (const std::string& n : names) testing::write_file(root + "/" + n, "x = '" + n + "'\n");
  testing::write_file(root + "/c/empty.txt", "");
  testing::write_file(root + "/c/split.md", "1\n2\n3\n4\n5\n");
  auto m = IndexManager::create(testing::test_config(2), root);
  ASSERT_TRUE(m.has_value());
  auto first = m->process_files(m->collect_files(), {});
  ASSERT_TRUE(first.has_value());
  const IndexData one = merge_results(std::move(*first), m->config_hash()).index;
  ASSERT_EQ(one.files.size(), names.size() + 1);  // and .gitignore
  for (const auto& [rel, entry] : one.files)
    set_mtime(root + "/" + rel, static_cast<time_t>(entry.mtime_secs) - 100, 5);

  // Nothing changed: the stored map is left exactly as it was.
  IndexData stored = one;
  for (auto& [rel, entry] : stored.files) {
    entry.mtime_secs -= 100;
    entry.mtime_nanos = 5;
  }
  const IndexData before = stored;
  auto same = m->carry_over(m->collect_files(), stored.files, IndexManager::ContentMode::Release,
                            RunControl{});
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->stored_as_is);
  EXPECT_TRUE(same->replaced.empty());
  EXPECT_EQ(stored, before);
  size_t all_blobs = 0;
  for (const auto& [rel, entry] : before.files) all_blobs += entry.blob_names.size();
  EXPECT_EQ(same->reused_blobs, all_blobs);
  Checked same_times = check_times_of(*m, m->collect_files(), before);
  EXPECT_TRUE(same_times.unchanged);
  EXPECT_EQ(same_times.trusted.size(), before.files.size());

  // Every kind of change at once.
  testing::write_file(root + "/a/touched.py", "x = 'a/touched.py'\n");  // same content
  testing::write_file(root + "/a/edited.py", "x = 'edited'\n");
  std::filesystem::remove(root + "/b/gone.py");
  testing::write_file(root + "/b/binary.txt", std::string(40, '\0'));
  testing::write_file(root + "/b/grown.py", std::string(200, 'y'));
  testing::write_file(root + "/c/split.md", "1\n2\n3\n4\n5\n6\n");  // one more blob
  testing::write_file(root + "/d/new.py", "new = 1\n");
  set_mtime(root + "/c/empty.txt", 7, 0);  // an older time, read again

  IndexData by_merge_stored = before;
  const std::vector<std::string> files = m->collect_files();
  auto results = m->process_files(files, by_merge_stored.files);
  ASSERT_TRUE(results.has_value());
  MergeResult merged = merge_results(std::move(*results), m->config_hash());

  IndexData carried_stored = before;
  auto carried =
      m->carry_over(files, carried_stored.files, IndexManager::ContentMode::Release, RunControl{});
  ASSERT_TRUE(carried.has_value());
  EXPECT_FALSE(carried->stored_as_is);
  FileMap next = carried_stored.files;
  std::vector<std::string> changed;
  for (auto& group : carried->changed) {
    for (ProcessedFile& r : group) {
      ASSERT_TRUE(r.new_blobs.has_value()) << r.path;
      changed.push_back(r.path);
      next.insert_or_assign(r.path, r.entry);
    }
  }
  // In walk order.
  std::vector<std::string> want_changed;
  for (const std::string& path : files) {
    for (const char* rel : {"a/edited.py", "b/grown.py", "c/split.md", "d/new.py"})
      if (path == root + "/" + rel) want_changed.push_back(rel);
  }
  EXPECT_EQ(changed, want_changed);
  EXPECT_EQ(want_changed.size(), 4u);
  EXPECT_EQ(next, merged.index.files);
  EXPECT_EQ(carried->reused_blobs, merged.reused_blobs);
  // The old entries of what changed or left the index, names and all.
  FileMap want_replaced;
  for (const char* rel : {"a/edited.py", "b/gone.py", "b/binary.txt", "b/grown.py", "c/split.md"})
    want_replaced.emplace(rel, before.files.at(rel));
  EXPECT_EQ(carried->replaced, want_replaced);
  // Checked by times first, the files found as stored are not examined
  // again, and the carry-over comes to the same.
  Checked times = check_times_of(*m, files, before);
  EXPECT_FALSE(times.unchanged);
  EXPECT_EQ(times.trusted, (std::set<std::string>{".gitignore", "a/kept.py"}));
  IndexData checked_stored = before;
  const std::string before_bytes = encode_index(before).value();
  auto found = m->check_times(files, summarize_index(before_bytes, before.config_hash).value(),
                              m->file_checks(), RunControl{});
  ASSERT_TRUE(found.has_value());
  auto after_check = m->carry_over(files, checked_stored.files, IndexManager::ContentMode::Release,
                                   RunControl{}, nullptr, &*found);
  ASSERT_TRUE(after_check.has_value());
  EXPECT_EQ(checked_stored.files, carried_stored.files);
  EXPECT_EQ(after_check->replaced, carried->replaced);
  EXPECT_EQ(after_check->reused_blobs, carried->reused_blobs);
  EXPECT_FALSE(after_check->stored_as_is);

  // The touched file keeps its entry with its new time.
  struct stat st;
  ASSERT_EQ(::stat((root + "/a/touched.py").c_str(), &st), 0);
  EXPECT_EQ(carried_stored.files.at("a/touched.py").mtime_secs,
            static_cast<uint64_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(carried_stored.files.at("a/touched.py").blob_names,
            before.files.at("a/touched.py").blob_names);
}

// What the check of times alone finds for files the stored index does not
// hold: one too large is left out as before, any other makes the run a
// changed one, as does a stored file that is gone.
TEST(IndexManager, CheckTimesFindsWhatTheStoredIndexDoesNotHold) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  testing::write_file(root + "/a.py", "a = 1\n");
  testing::write_file(root + "/b.py", "b = 1\n");
  testing::write_file(root + "/big.txt", std::string(kMaxFileBytes + 1, 'x'));
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  auto first = m->process_files(m->collect_files(), {});
  ASSERT_TRUE(first.has_value());
  IndexData index = merge_results(std::move(*first), m->config_hash()).index;
  ASSERT_FALSE(index.files.contains("big.txt"));
  // Times with a sub-second part, trusted whatever the file system keeps.
  for (auto& [rel, entry] : index.files) {
    entry.mtime_secs -= 100;
    entry.mtime_nanos = 5;
    set_mtime(root + "/" + rel, static_cast<time_t>(entry.mtime_secs), 5);
  }

  Checked same = check_times_of(*m, m->collect_files(), index);
  EXPECT_TRUE(same.unchanged);
  EXPECT_EQ(same.skipped.tally(SkipReason::TooLarge).examples, std::vector<std::string>{"big.txt"});

  testing::write_file(root + "/c.py", "c = 1\n");
  Checked added = check_times_of(*m, m->collect_files(), index);
  EXPECT_FALSE(added.unchanged);
  EXPECT_EQ(added.trusted, (std::set<std::string>{".gitignore", "a.py", "b.py"}));

  std::filesystem::remove(root + "/c.py");
  std::filesystem::remove(root + "/b.py");
  Checked gone = check_times_of(*m, m->collect_files(), index);
  EXPECT_FALSE(gone.unchanged);
  EXPECT_EQ(gone.trusted, (std::set<std::string>{".gitignore", "a.py"}));
}

// Whole-second files read again because the index is not newer than them
// keep their entries unchanged, yet the run must save the index, so that
// its new time lets the next run trust them instead of reading them again.
TEST(IndexManager, CarryOverAsksForASaveAfterReadingFilesAgain) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  untar_tree(tmp, root, {{"a.c", "int a;\n"}, {"b.c", "int b;\n"}});
  struct stat st;
  ASSERT_EQ(::stat((root + "/a.c").c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "tar keeps whole seconds";
  const time_t tar_time = st.st_mtim.tv_sec;
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  auto first = m->process_files(m->collect_files(), {});
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(m->save_index(merge_results(std::move(*first), m->config_hash()).index));

  // Trusted: nothing is read, nothing to save.
  IndexData stored = m->load_index();
  auto trusted = m->carry_over(m->collect_files(), stored.files, IndexManager::ContentMode::Release,
                               RunControl{});
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE(trusted->stored_as_is);

  // An index no newer than the files: each is read and found the same.
  set_mtime(m->index_path(), tar_time, 0);
  stored = m->load_index();
  const IndexData before = stored;
  auto reread = m->carry_over(m->collect_files(), stored.files, IndexManager::ContentMode::Release,
                              RunControl{});
  ASSERT_TRUE(reread.has_value());
  EXPECT_TRUE(std::all_of(reread->changed.begin(), reread->changed.end(),
                          [](const auto& g) { return g.empty(); }));
  EXPECT_TRUE(reread->replaced.empty());
  EXPECT_EQ(stored, before);
  EXPECT_FALSE(reread->stored_as_is);
}

// An index written before files kept a content hash (version 2; the
// fixture was written by that version for the tree below) is read, reused,
// and gains the hashes when its files are read again.
TEST(IndexManager, AnOlderIndexFileIsReadAndCarriedOver) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  std::string big;
  for (int i = 1; i <= 1000; ++i) big += "line " + std::to_string(i) + "\n";
  const std::map<std::string, std::string> tree = {
      {".gitignore", ".korvod/\n"},
      {"a.c", "int main(void) { return 0; }\n"},
      {"big.txt", big},
      {"docs/notes.md",
       "# Notes\n\n\xC3\x9C"
       "ber caf\xC3\xA9\n"},
  };
  for (const auto& [rel, content] : tree) testing::write_file(root + "/" + rel, content);
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(testing::read_file(root + "/.gitignore"), tree.at(".gitignore"));
  std::filesystem::copy_file(std::string(KORVO_SOURCE_DIR) + "/src/index/testdata/v2-index.bin",
                             m->index_path(), std::filesystem::copy_options::overwrite_existing);

  IndexData stored = m->load_index();
  ASSERT_EQ(stored.version, 2u);
  ASSERT_EQ(stored.files.size(), tree.size());
  for (const auto& [rel, content] : tree) {
    SCOPED_TRACE(rel);
    const FileEntry& e = stored.files.at(rel);
    EXPECT_EQ(e.size, content.size());
    EXPECT_FALSE(e.content_hash.known());
    std::vector<std::string> names;
    for (const Blob& b : split_into_blobs(rel, content, 800))
      names.push_back(calculate_blob_name(b.path, b.content));
    EXPECT_EQ(e.blob_names, names);
  }
  EXPECT_EQ(stored.files.at("big.txt").blob_names.size(), 2u);

  // The files' times are not the stored ones: each is read, found to have
  // its stored names, and keeps its entry with its content hash.
  const IndexData before = stored;
  auto carried = m->carry_over(m->collect_files(), stored.files, IndexManager::ContentMode::Release,
                               RunControl{});
  ASSERT_TRUE(carried.has_value());
  EXPECT_FALSE(carried->stored_as_is);
  EXPECT_TRUE(carried->replaced.empty());
  EXPECT_TRUE(std::all_of(carried->changed.begin(), carried->changed.end(),
                          [](const auto& g) { return g.empty(); }));
  for (const auto& [rel, content] : tree) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(stored.files.at(rel).blob_names, before.files.at(rel).blob_names);
    EXPECT_EQ(stored.files.at(rel).content_hash, content_hash_of(content));
  }

  // Saved in the current version, and read back as saved.
  stored.version = kIndexVersion;
  ASSERT_TRUE(m->save_index(stored).has_value());
  EXPECT_EQ(static_cast<uint8_t>(testing::read_file(m->index_path())[0]), kIndexVersion);
  EXPECT_EQ(m->load_index(), stored);
}

TEST(IndexManager, ProcessFilesCountsWhatItLeavesOut) {
  TempDir tmp;
  const std::string root = tmp / "proj";
  testing::write_file(root + "/ok.c", "int x;\n");
  testing::write_file(root + "/big.c", std::string(kMaxFileBytes + 1, 'x'));
  testing::write_file(root + "/bin.txt", std::string(20, '\0'));
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  auto scan = m->scan_files();
  ASSERT_TRUE(scan.has_value());
  auto results = m->process_files(scan->files, FileMap{}, IndexManager::ContentMode::Keep,
                                  RunControl{}, &scan->skipped);
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 2u);  // ok.c, .gitignore
  EXPECT_EQ(scan->skipped.tally(SkipReason::TooLarge).examples, std::vector<std::string>{"big.c"});
  EXPECT_EQ(scan->skipped.tally(SkipReason::Binary).examples, std::vector<std::string>{"bin.txt"});
  EXPECT_EQ(scan->skipped.summary(kMaxFileBytes),
            "1 file over the size limit of 131,072 bytes (--max-file-size), 1 binary file");

  // A raised limit takes the large file in.
  auto config = std::make_shared<Config>(*testing::test_config());
  config->max_file_bytes = 1 << 20;
  auto raised = IndexManager::create(config, root);
  ASSERT_TRUE(raised.has_value());
  auto all = raised->process_files(raised->collect_files(), {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
}

TEST(IndexManager, TheFileSystemRootIsRefused) {
  const bool had_dir = testing::exists("/.korvod"), had_ignore = testing::exists("/.gitignore");
  for (const char* root : {"/", "/tmp/.."}) {
    SCOPED_TRACE(root);
    auto m = IndexManager::create(testing::test_config(), root);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), std::string("Refusing to index the file-system root ") + root +
                                       ": give the path of a project folder");
  }
  EXPECT_EQ(testing::exists("/.korvod"), had_dir);
  EXPECT_EQ(testing::exists("/.gitignore"), had_ignore);
}

TEST(IndexManager, ProjectDataIsPrivateWhateverTheUmask) {
  const mode_t old_mask = ::umask(022);
  TempDir tmp;
  const std::string root = tmp / "proj";
  testing::write_file(root + "/a.c", "int a;\n");
  auto m = IndexManager::create(testing::test_config(), root);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->save_index(IndexData{kIndexVersion, m->config_hash(), {}}).has_value());
  struct stat st;
  ASSERT_EQ(::stat((root + "/.korvod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(m->index_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The .gitignore is the project's own file and keeps the usual mode.
  ASSERT_EQ(::stat((root + "/.gitignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A folder made by an older version is made private on the next use.
  ASSERT_EQ(::chmod((root + "/.korvod").c_str(), 0755), 0);
  ASSERT_TRUE(IndexManager::create(testing::test_config(), root).has_value());
  ASSERT_EQ(::stat((root + "/.korvod").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ::umask(old_mask);
}

}  // namespace
}  // namespace korvo::index
