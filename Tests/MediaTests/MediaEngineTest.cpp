// SPDX-License-Identifier: GPL-3.0-or-later
// MediaEngine and TranscriptEngine on inputs made by FFmpeg's test sources, each output read back
// by ffprobe (an independent reader), plus the failures that must fail only their own item.
#include "CorvalinApp/Engines/MediaEngine.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "CorvalinApp/Engines/TranscriptEngine.h"
#include "MediaTests/MediaFixtures.h"

namespace {

using namespace CorvalinApp;
using namespace MediaTests;

// The lookup runs once, on the first call, and its result lives until the process ends. A static
// local is initialised under a lock, so threads that call this at the same time share one engine.
// If nothing was found, the empty result is kept and later calls throw again.
const MediaEngine& engine() {
  static const auto found = MediaEngine::find();
  if (!found) throw std::runtime_error("ffmpeg is not installed");
  return *found;
}

// The MD5 of a stream's packets as FFmpeg copies them: equal for a stream copied bit for bit.
std::string packetDigest(const std::string& path, const std::string& stream) {
  // For stream "v" the map reads "0:v:0", the first video stream of the first input. With -c copy
  // nothing is decoded, so the digest covers the encoded packets and not the container around
  // them.
  const auto result = runTool({"ffmpeg", "-v", "error", "-i", path, "-map", "0:" + stream + ":0",
                               "-c", "copy", "-f", "md5", "-"});
  // A failed run yields its error text, which cannot equal the digest of a readable file, so the
  // caller's comparison fails and prints the reason.
  return result.status == 0 ? result.out : "unreadable: " + result.err;
}

// Children of this process still alive (an engine must leave none behind).
std::vector<int> childProcesses() {
  std::vector<int> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  const std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    // /proc also holds entries such as "meminfo"; those of processes are named by their number.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field of a stat line is the program's name in parentheses, and the name may
    // itself hold spaces or ')'. Searching for the last ')' finds the true end of it: in "42 (a)
    // b) S 7 ..." the fields after it are state "S" and parent "7".
    const auto close = line.rfind(')');
    // A process may end between the listing and the read. The line is then empty and the entry is
    // passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    // A child that has exited but was not waited for still has its entry here, so the list catches
    // unreaped processes as well as running ones.
    if (parent == self) children.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return children;
}

// The inputs are encoded once for the whole suite and shared by its tests, which read them and
// write their results to folders of their own. A test that changed an input would change what
// later tests see.
class MediaEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs_ = new TempFolder();
    const auto& f = *inputs_;
    // This has to exist before full-hd.mkv is made, because that video takes it in as its subtitle
    // stream.
    writeFile(f / "captions.srt",
              "1\n00:00:00,000 --> 00:00:01,000\nThe harbour wakes up\n\n"
              "2\n00:00:01,000 --> 00:00:02,000\nGulls over the dunes\n\n");
    // 1280x960 is 4:3, so the GIF case can check scaling by round numbers: 480 wide gives 480 *
    // 960 / 1280 = 360 lines.
    makeVideo(f / "h264.mp4", 2, 1280, 960, 30, {"-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                  "-c:a", "aac"});
    makeVideo(f / "mpeg4.avi", 2, 640, 480, 25, {"-c:v", "mpeg4", "-c:a", "libmp3lame"});
    // One file serves three checks: 1080 lines to scale down, Opus sound that is encoded again for
    // MP4, and a text subtitle stream to extract.
    makeVideo(f / "full-hd.mkv", 2, 1920, 1080, 30, {"-c:v", "libx264", "-preset", "ultrafast",
                                                      "-c:a", "libopus", "-c:s", "srt"},
              true, f / "captions.srt");
    makeVideo(f / "small.mp4", 2, 640, 360, 24, {"-c:v", "libx264", "-c:a", "aac"});
    makeVideo(f / "silent.mp4", 2, 320, 240, 25, {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
              false);
    makeSound(f / "tone.wav", 3, {"-c:a", "pcm_s16le"});
    makeSound(f / "tone.mp3", 3, {"-c:a", "libmp3lame", "-q:a", "4"});
  }
  static void TearDownTestSuite() {
    // The destructor removes the folder from the disk, so paths handed out by input() are dead
    // after this.
    delete inputs_;
    inputs_ = nullptr;
  }
  static std::string input(const std::string& name) { return *inputs_ / name; }
  static TempFolder* inputs_;
};

TempFolder* MediaEngineTest::inputs_ = nullptr;

TEST_F(MediaEngineTest, EveryTargetOutputReadsBackWithTheExpectedStreams) {
  struct Case {
    std::string source;
    std::string suffix;
    std::string output;
    std::string videoCodec;  // empty: no video stream expected
    // Width and height are compared when videoCodec is set; the rows for sound leave them at 0.
    int width = 0;
    int height = 0;
    std::string audioCodec;  // empty: no sound stream expected
    double duration = 0;
    bool videoCopied = false;  // the video packets are the source's, bit for bit
    // False makes no claim: packets are compared when the flag is true, and a row that omits both
    // flags is simply not checked for copying.
    bool audioCopied = false;
  };
  const Case cases[] = {
      // H.264 + AAC already fits MP4: both streams copied, only the container changes.
      {"h264.mp4", "mp4", "a.mp4", "h264", 1280, 960, "aac", 2.0, true, true},
      // MPEG-4 part 2 and MP3 do not fit: both encoded again.
      {"mpeg4.avi", "mp4", "b.mp4", "h264", 640, 480, "aac", 2.0, false, false},
      // 1080p comes down to 720 lines, 16:9 kept; Opus becomes AAC.
      {"full-hd.mkv", "mp4+720p", "c.mp4", "h264", 1280, 720, "aac", 2.0, false, false},
      // 360 lines are never enlarged, and a fitting source is copied.
      {"small.mp4", "mp4+720p", "d.mp4", "h264", 640, 360, "aac", 2.0, true, true},
      // 4:3 at 1280 wide comes down to 480 wide.
      {"h264.mp4", "gif", "e.gif", "gif", 480, 360, "", 2.0},
      // A picture narrower than 480 px keeps its size.
      {"silent.mp4", "gif", "f.gif", "gif", 320, 240, "", 2.0},
      {"h264.mp4", "m4a", "g.m4a", "", 0, 0, "aac", 2.0, false, true},
      {"full-hd.mkv", "m4a", "h.m4a", "", 0, 0, "aac", 2.0},
      {"tone.wav", "m4a", "i.m4a", "", 0, 0, "aac", 3.0},
      {"tone.wav", "mp3", "j.mp3", "", 0, 0, "mp3", 3.0},
      {"tone.mp3", "wav", "k.wav", "", 0, 0, "pcm_s16le", 3.0},
      {"tone.mp3", "flac", "l.flac", "", 0, 0, "flac", 3.0},
      {"small.mp4", "webm", "m.webm", "vp9", 640, 360, "opus", 2.0},
  };
  TempFolder out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " → " + c.suffix);
    std::vector<double> progress;
    MediaEngine::Control control;
    control.progress = [&progress](double fraction) { progress.push_back(fraction); };
    ASSERT_NO_THROW(engine().convert(input(c.source), c.suffix, out / c.output, control));
    // ffprobe() answers null for an unreadable file and a discarded value for broken JSON. Neither
    // is an object, so the next check stops both.
    const auto probe = ffprobe(out / c.output);
    ASSERT_TRUE(probe.is_object());
    const auto video = firstStream(probe, "video");
    const auto audio = firstStream(probe, "audio");
    if (c.videoCodec.empty()) {
      EXPECT_TRUE(video.is_null());
    } else {
      ASSERT_FALSE(video.is_null());
      // value() falls back to its default when the key is missing, so an incomplete answer shows
      // up as a failed comparison and not as an exception.
      EXPECT_EQ(video.value("codec_name", ""), c.videoCodec);
      EXPECT_EQ(video.value("width", 0), c.width);
      EXPECT_EQ(video.value("height", 0), c.height);
      if (c.videoCodec == "h264") {
        EXPECT_EQ(video.value("pix_fmt", ""), "yuv420p");
      }
      // h264.mp4 holds 30 * 2 = 60 frames and silent.mp4 25 * 2 = 50, while the limit is 15 * 2.0
      // = 30, so both have to lose frames. ffprobe gives nb_frames as text, hence the conversion.
      if (c.videoCodec == "gif") {
        // At most 15 frames a second.
        EXPECT_LE(std::stoi(video.value("nb_frames", "0")), static_cast<int>(15 * c.duration));
      }
    }
    if (c.audioCodec.empty()) {
      EXPECT_TRUE(audio.is_null());
    } else {
      ASSERT_FALSE(audio.is_null());
      EXPECT_EQ(audio.value("codec_name", ""), c.audioCodec);
      if (c.audioCodec == "pcm_s16le") {
        EXPECT_EQ(audio.value("bits_per_sample", 0), 16);
      }
    }
    // Lossy sound is coded in whole frames and may be padded at the ends, so the length is
    // compared within a tenth of a second.
    EXPECT_NEAR(durationOf(probe), c.duration, 0.1);
    if (c.videoCopied) {
      EXPECT_EQ(packetDigest(out / c.output, "v"), packetDigest(input(c.source), "v"));
    }
    if (c.audioCopied) {
      EXPECT_EQ(packetDigest(out / c.output, "a"), packetDigest(input(c.source), "a"));
    }
    // This has to stop the test when no progress came, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(progress.empty());
    // Equal neighbours pass: progress may stand still but must not go back.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  }
  // Exactly one file per conversion, no scratch or palette left beside them.
  EXPECT_EQ(out.names().size(), std::size(cases));
}

TEST_F(MediaEngineTest, MP4OutputHasItsIndexBeforeItsData) {
  // +faststart: the moov box comes before mdat, so a player can start before the download ends.
  TempFolder out;
  engine().convert(input("mpeg4.avi"), "mp4", out / "a.mp4");
  std::ifstream file(out / "a.mp4", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Box types are stored as four plain letters, so a search of the raw bytes finds them without
  // parsing the file.
  const auto moov = bytes.find("moov");
  const auto mdat = bytes.find("mdat");
  ASSERT_NE(moov, std::string::npos);
  // npos is the largest possible value, so without this check a missing mdat would pass the
  // comparison below.
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(moov, mdat);
}

TEST_F(MediaEngineTest, SubtitlesComeOutAsSubRipText) {
  TempFolder out;
  engine().convert(input("full-hd.mkv"), "srt", out / "a.srt");
  const auto probe = ffprobe(out / "a.srt");
  ASSERT_FALSE(firstStream(probe, "subtitle").is_null());
  EXPECT_EQ(firstStream(probe, "subtitle").value("codec_name", ""), "subrip");
  std::ifstream file(out / "a.srt");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("The harbour wakes up"), std::string::npos);
  EXPECT_NE(text.find("Gulls over the dunes"), std::string::npos) << text;
  // Two cues, timed in SubRip's form (the container's start offset shifts them by a few ms).
  std::size_t arrows = 0;
  // Each search starts one character after the last hit, so every arrow is counted once and the
  // loop ends at npos.
  for (auto at = text.find(" --> "); at != std::string::npos; at = text.find(" --> ", at + 1)) {
    ++arrows;
  }
  EXPECT_EQ(arrows, 2u) << text;
  // The last two digits of the milliseconds are left open: a first cue at 00:00:00,007 passes, one
  // at 00:00:00,120 does not.
  EXPECT_TRUE(text.starts_with("1\n00:00:00,0")) << text;
}

TEST_F(MediaEngineTest, TargetsTheFileCannotGiveAreNotConvertedAndLeaveNothing) {
  struct Case {
    std::string source;
    std::string suffix;
    MediaError expected;
  };
  // The error depends on the source as well as the suffix: "srt" from a video without subtitles is
  // noSubtitles, while "srt" from a sound file is unsupportedTarget. A sound file asked for a GIF,
  // however, is told noVideo.
  const Case cases[] = {
      {"small.mp4", "srt", MediaError::noSubtitles()},  // no subtitle stream at all
      {"silent.mp4", "m4a", MediaError::noSound()},
      {"tone.wav", "gif", MediaError::noVideo()},
      {"tone.wav", "srt", MediaError::unsupportedTarget("srt")},
      {"small.mp4", "docx", MediaError::unsupportedTarget("docx")},
  };
  TempFolder out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " → " + c.suffix);
    try {
      engine().convert(input(c.source), c.suffix, out / "x");
      // Reached when convert() returns without throwing. The failure is recorded and the loop goes
      // on, so the remaining rows are still tried.
      ADD_FAILURE() << "converted";
    } catch (const MediaError& error) {
      EXPECT_EQ(error, c.expected) << error.what();
      // Besides the exact error, each row must be classed as something the file cannot give, as
      // opposed to a conversion that broke down.
      EXPECT_TRUE(error.isNotConvertible());
    }
  }
  EXPECT_TRUE(out.names().empty());
}

TEST_F(MediaEngineTest, CorruptVideoFailsItsOwnItemAndTheEngineKeepsServing) {
  TempFolder out;
  // Random bytes with a video's name, and a real MP4 cut in half (its index at the end is gone).
  std::string noise(64 * 1024, '\0');
  // The bytes come from a formula, so each run gets the same file: i = 1 gives 7919 >> 3 = 989, of
  // which the low byte, 221, is kept.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) >> 3);
  writeFile(out / "noise.mp4", noise);
  {
    std::ifstream whole(input("h264.mp4"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)),
                            std::istreambuf_iterator<char>());
    // makeVideo() is not told to move the index forward, so FFmpeg writes it after the data and
    // the first half lacks it.
    writeFile(out / "half.mp4", bytes.substr(0, bytes.size() / 2));
  }
  for (const std::string name : {"noise.mp4", "half.mp4"}) {
    SCOPED_TRACE(name);
    try {
      engine().convert(out / name, "mp4+720p", out / (name + ".out.mp4"));
      ADD_FAILURE() << "converted";
    } catch (const MediaError& error) {
      // Just the kind is compared, because the payload may differ with the cause; the next line
      // asks that there be one.
      EXPECT_EQ(error.kind(), MediaError::Kind::unreadable) << error.what();
      EXPECT_FALSE(error.payload().empty());
    }
  }
  // The two inputs share the folder with the outputs, so this list also proves that no partial
  // .out.mp4 stayed behind.
  EXPECT_EQ(out.names(), (std::vector<std::string>{"half.mp4", "noise.mp4"}));
  EXPECT_TRUE(childProcesses().empty());
  // engine() returns the same object as in the failed calls, so this shows that neither failure
  // left it unusable.
  engine().convert(input("small.mp4"), "gif", out / "after.gif");
  EXPECT_EQ(firstStream(ffprobe(out / "after.gif"), "video").value("codec_name", ""), "gif");
}

TEST_F(MediaEngineTest, CancelledAndTimedOutConversionsLeaveNoOutputNoScratchNoProcess) {
  // Outputs and scratch files go to separate folders, so a leftover of either sort can be told
  // apart at the end.
  TempFolder out, scratch;
  // 12 seconds at 30 fps are 360 frames, enough work for both stops below to arrive while a
  // conversion is still running.
  makeVideo(out / "long.mkv", 12, 1280, 960, 30, {"-c:v", "libx264", "-preset", "ultrafast"});
  {
    std::atomic<bool> cancel{false};
    MediaEngine::Control control;
    // The engine gets a pointer, so the flag has to outlive convert(). It is set from inside the
    // progress callback, once the conversion has passed 0.02 of 12 seconds, about a quarter of a
    // second of video.
    control.cancel = &cancel;
    control.scratchRoot = scratch.path();
    double seen = 0;
    control.progress = [&](double fraction) {
      seen = fraction;
      if (fraction > 0.02) cancel = true;
    };
    try {
      engine().convert(out / "long.mkv", "mp4+720p", out / "long.mp4", control);
      ADD_FAILURE() << "not cancelled";
    } catch (const MediaError& error) {
      EXPECT_EQ(error, MediaError::cancelled());
    }
    // Together the two bounds show that the conversion had really begun and was stopped before its
    // end.
    EXPECT_GT(seen, 0.02);
    EXPECT_LT(seen, 1.0);
  }
  {
    // The GIF's first pass leaves its palette in the scratch folder: cut off there.
    MediaEngine::Control control;
    control.scratchRoot = scratch.path();
    // The test depends on the GIF taking longer than 300 ms; a conversion that finished sooner
    // would be reported as "not stopped".
    control.wallClock = std::chrono::milliseconds(300);
    try {
      engine().convert(out / "long.mkv", "gif", out / "long.gif", control);
      ADD_FAILURE() << "not stopped";
    } catch (const MediaError& error) {
      EXPECT_EQ(error, MediaError::timedOut());
    }
  }
  EXPECT_EQ(out.names(), std::vector<std::string>{"long.mkv"});
  EXPECT_TRUE(scratch.names().empty());
  EXPECT_TRUE(childProcesses().empty());
}

TEST_F(MediaEngineTest, ConversionsOnSeveralThreadsDoNotMeet) {
  TempFolder out;
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    // i is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference, which holds because all threads are joined before those variables go
    // away.
    threads.emplace_back([&, i] {
      engine().convert(input("small.mp4"), "gif", out / ("t" + std::to_string(i) + ".gif"));
      // Counted after convert() has returned, so done equals 3 when all three conversions
      // succeeded.
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 3);
  // The same source is read three times at once; a scratch file put beside the outputs would show
  // up here as an extra name.
  EXPECT_EQ(out.names(), (std::vector<std::string>{"t0.gif", "t1.gif", "t2.gif"}));
}

TEST(MediaProbe, ReadsStreamsFramesRatesAndRotation) {
  // ffprobe's JSON, trimmed to the fields read, laid out by hand.
  const std::string json = R"({
    "streams": [
      {"index": 0, "codec_type": "video", "codec_name": "hevc", "width": 1920, "height": 1080,
       "pix_fmt": "yuv420p10le", "avg_frame_rate": "30000/1001",
       "side_data_list": [{"side_data_type": "Display Matrix", "rotation": -90}]},
      {"index": 1, "codec_type": "audio", "codec_name": "aac", "avg_frame_rate": "0/0"},
      {"index": 2, "codec_type": "subtitle", "codec_name": "hdmv_pgs_subtitle"},
      {"index": 3, "codec_type": "subtitle", "codec_name": "mov_text"},
      {"index": 4, "codec_type": "video", "codec_name": "mjpeg", "width": 600, "height": 600,
       "disposition": {"attached_pic": 1}}
    ],
    "format": {"format_name": "mov,mp4,m4a,3gp,3g2,mj2", "duration": "12.500000"}
  })";
  const MediaInfo info = parseProbe(json);
  EXPECT_EQ(info.formatName, "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_DOUBLE_EQ(info.duration, 12.5);
  // Fatal, because streams[4] is indexed further down.
  ASSERT_EQ(info.streams.size(), 5u);
  ASSERT_NE(info.firstVideo(), nullptr);
  EXPECT_EQ(info.firstVideo()->codec, "hevc");
  // A rotation of -90 is brought into the range from 0 up: -90 + 360 = 270.
  EXPECT_EQ(info.firstVideo()->rotation, 270);
  // The rate is a fraction in text, 30000 / 1001 = 29.97. The sound stream's "0/0" has to get
  // through the same parsing without harm.
  EXPECT_NEAR(info.firstVideo()->fps, 29.97, 0.01);
  EXPECT_EQ(info.firstAudio()->index, 1);
  // Picture subtitles are not text: the second subtitle stream is the first text one.
  ASSERT_NE(info.firstTextSubtitle(), nullptr);
  EXPECT_EQ(info.firstTextSubtitle()->index, 3);
  // index is the position among all streams, ordinal the position among subtitle streams, counted
  // from 0. Stream 2 is subtitle 0, so stream 3 is subtitle 1, the number a map such as "0:s:1"
  // takes.
  EXPECT_EQ(info.firstTextSubtitle()->ordinal, 1);
  EXPECT_TRUE(info.streams[4].attachedPicture);
}

TEST(MediaProbe, TextsThatAreNotAProbeAreUnreadable) {
  // These cover empty text, the wrong outer type, a missing, empty or mistyped stream list, JSON
  // cut short, and a valid null. All must end in one and the same error, with no JSON exception
  // getting through.
  for (const std::string text : {"", "[]", "{}", R"({"streams": []})", R"({"streams": 3})",
                                 "{\"streams\": [", "null"}) {
    SCOPED_TRACE(text);
    try {
      (void)parseProbe(text);
      ADD_FAILURE() << "parsed";
    } catch (const MediaError& error) {
      EXPECT_EQ(error, MediaError::unreadable("no streams"));
    }
  }
}

// Complaints as ffprobe 5.1 words them (the first row as it printed it for an HLS playlist).
TEST(MediaProbe, TheRefusedDemuxerIsReadFromFFprobesComplaint) {
  struct Case {
    const char* complaint;
    // No value means that the text holds no whitelist complaint. "unknown" means that there is one
    // but no usable name could be read from it.
    std::optional<std::string> demuxer;
  } const cases[] = {
      {"[hls @ 0x55b8362714c0] Format not on whitelist 'mov,matroska'\nfile:a.mp4: Invalid argument\n",
       "hls"},
      {"first line\n[concat @ 0x1] Format not on whitelist 'mov'\n", "concat"},
      {"Format not on whitelist 'mov'\n", "unknown"},
      {"[hls @ Format not on whitelist", "hls"},
      {"[h\"ls @ 0x1] Format not on whitelist 'mov'", "unknown"},
      {"[hls] Format not on whitelist 'mov'", "unknown"},
      {"file:a.mp4: Invalid data found when processing input\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.complaint);
    // The name stands between '[' and " @ ". It is still read when the address after it is
    // missing, but a quote inside the name, or a bracket without " @ ", gives "unknown".
    EXPECT_EQ(refusedDemuxer(c.complaint), c.demuxer);
  }
}

TEST(MediaProgress, FractionsFollowOutTimeAndEndAtOne) {
  // The argument is the full length in seconds and out_time_us counts microseconds, so 1000000 is
  // 1 of 4 seconds, or 0.25. A time line is only stored; the fraction comes out at the next
  // "progress=" line.
  ProgressReader reader(4.0);
  EXPECT_EQ(reader.feed("frame=10"), std::nullopt);
  EXPECT_EQ(reader.feed("out_time_us=1000000"), std::nullopt);
  EXPECT_EQ(reader.feed("progress=continue"), 0.25);
  EXPECT_EQ(reader.feed("out_time_us=N/A"), std::nullopt);  // kept at the last good value
  EXPECT_EQ(reader.feed("progress=continue"), 0.25);
  // 9 of 4 seconds would be 2.25, which the reader caps at 1.0.
  EXPECT_EQ(reader.feed("out_time_us=9000000"), std::nullopt);
  EXPECT_EQ(reader.feed("progress=continue"), 1.0);  // never past the end
  EXPECT_EQ(reader.feed("progress=end"), 1.0);
  // With a length of 0 there is nothing to divide by, so the fraction stays at 0.
  ProgressReader unknown(0);
  EXPECT_EQ(unknown.feed("progress=continue"), 0.0);
}

TEST(TranscriptEngineTest, SpokenSampleGivesItsKeyWordsOneLinePerUtterance) {
  const auto transcript = TranscriptEngine::find();
  ASSERT_TRUE(transcript) << "pocketsphinx, its US English model or ffmpeg is not installed";
  TempFolder out;
  // pocketsphinx-testdata's "go forward ten meters", raw 16 kHz mono, wrapped as FLAC here so the
  // engine has to decode it; then the same sample twice with a pause between, two utterances.
  const std::string raw = "/usr/share/pocketsphinx/test/data/goforward.raw";
  // Raw samples have no header, so format, rate and channel count must be given before -i to
  // describe the input.
  ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", raw,
                     out / "speech.flac"})
                .status,
            0);
  // Inputs 0 and 2 are the sample and input 1 is two seconds of generated silence; the filter
  // joins them in that order. The format words are repeated because they apply to the next input
  // alone.
  ASSERT_EQ(runTool({"ffmpeg", "-v", "error", "-f", "s16le", "-ar", "16000", "-ac", "1", "-i", raw,
                     "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=2", "-f", "s16le", "-ar",
                     "16000", "-ac", "1", "-i", raw, "-filter_complex",
                     "[0:a][1:a][2:a]concat=n=3:v=0:a=1", out / "twice.wav"})
                .status,
            0);
  std::vector<double> progress;
  MediaEngine::Control control;
  control.progress = [&](double f) { progress.push_back(f); };
  transcript->transcribe(out / "speech.flac", out / "speech.txt", control);
  transcript->transcribe(out / "twice.wav", out / "twice.txt");
  std::ifstream once(out / "speech.txt"), twice(out / "twice.txt");
  const std::string one((std::istreambuf_iterator<char>(once)), std::istreambuf_iterator<char>());
  const std::string two((std::istreambuf_iterator<char>(twice)), std::istreambuf_iterator<char>());
  // Two key words are looked for and not the whole sentence, which leaves room for the recogniser
  // to hear the rest differently.
  EXPECT_NE(one.find("forward"), std::string::npos) << one;
  EXPECT_NE(one.find("ten"), std::string::npos) << one;
  // Each utterance ends with a newline, so two newlines mean that the pause split the speech and
  // that nothing else was written as a line.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2) << two;
  EXPECT_EQ(progress.back(), 1.0);
  // Checked before silent.mp4 is made in the same folder, so the list holds the two inputs and
  // their two transcripts.
  EXPECT_EQ(out.names(),
            (std::vector<std::string>{"speech.flac", "speech.txt", "twice.txt", "twice.wav"}));
  // A file without sound is not transcribed, and nothing is written.
  makeVideo(out / "silent.mp4", 1, 160, 120, 10, {"-c:v", "libx264"}, false);
  try {
    transcript->transcribe(out / "silent.mp4", out / "silent.txt");
    ADD_FAILURE() << "transcribed";
  } catch (const MediaError& error) {
    EXPECT_EQ(error, MediaError::noSound());
  }
  EXPECT_FALSE(std::filesystem::exists(out / "silent.txt"));
}

}  // namespace
