// zorvik_animate end to end: stored frames in, one animation out, checked
// with giflib's decoder; damaged inputs never leave a file under the final name.
#include "tool_test.h"
#include "zorvik_client.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

// The tests put numbered GIF frames and a ledger with one byte per frame into a directory, run the
// animation program there as a child process, and check its exit status, its two output streams
// and the files left behind. The fixture keeps the source images in memory, so a decoded animation
// is compared with what went in and not with the stored files. A test therefore stores its frames
// first, may then damage a file or change a ledger byte, runs the program, and last compares the
// result. Failing runs are also checked for what they leave alone: older output, inputs and
// special files.
static std::string frame_name(int n)
{
    // The path is relative because the program runs inside the test directory and repeats this
    // same text in its messages. Frame 2 gives frames/frame00002.gif.
    char name[64];
    snprintf(name, sizeof name, "frames/frame%05d.gif", n);
    return name;
}

// The frames directory must exist before a test body writes into it, since the helpers here write
// files but do not create directories.
struct Animate : frames_dir_test {
    // The index is the frame number in the ledger. Skipped or damaged frames keep their entry, so
    // the numbers given to expect_animation stay those of the ledger.
    std::vector<test_image> images;


    // Frames 0..n-1, all done, each with its own colours and pattern.
    void store_frames(int n, int w, int h)
    {
        // The colour counts repeat after five frames, so frame 5 has 13 again. DamagedFrames
        // relies on frame 2 having 9: its byte offsets count on a 16-entry colour table.
        static const int colours[] = {13, 1, 9, 200, 4};
        std::string ledger;
        for (int i = 0; i < n; i++) {
            images.push_back(pattern_image(w, h, colours[i % 5], i));
            // A failed ASSERT leaves this helper only; the calling test goes on with fewer frames
            // and no new ledger.
            ASSERT_EQ(write_file(dir + "/" + frame_name(i), giflib_frame(images.back())), 0);
            // 254 marks a frame as done. The tests also use 255 for an open frame and a small
            // number such as 3 for one held by that line.
            ledger += (char)254;
        }
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
    }
    // Rewrites the whole ledger with one byte changed. The ledger must already hold more than n
    // bytes, as the index is not checked.
    void set_ledger_byte(int n, int value)
    {
        std::string ledger = read_file(dir + "/frames/frames.dat");
        ledger[n] = (char)value;
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
    }
    // With the test directory as working directory, names such as a.gif land where files_in looks
    // for them. run_tool gives a child 10 seconds, so a program that hangs comes back as status -1
    // and fails the status check.
    tool_result animate(const std::vector<std::string> &args)
    {
        return run_tool(ZORVIK_ANIMATE_BIN, args, dir);
    }
    // The animation holds exactly these of the stored frames, in order.
    void expect_animation(const std::string &name, const std::vector<int> &which, int delay)
    {
        decoded_gif d = giflib_decode(read_file(dir + "/" + name));
        ASSERT_TRUE(d.ok) << "giflib cannot decode " << name;
        // Stored frames are GIF87a, but the delay and the loop count live in extension blocks,
        // which need GIF89a.
        EXPECT_STREQ(d.version, "GIF89a");
        EXPECT_EQ(d.loop_count, 0) << "loops for ever";
        // Frame 0 gives the expected screen size even when it is left out of the animation, which
        // works because store_frames makes all its images one size.
        EXPECT_EQ(d.screen_width, images[0].width);
        EXPECT_EQ(d.screen_height, images[0].height);
        // This has to be an ASSERT: the loop below indexes d.frames by the same count.
        ASSERT_EQ(d.frames.size(), which.size());
        // Here i is the place in the animation and which[i] the place in the ledger. With {0, 1,
        // 3, 4}, animation frame 2 is compared with stored frame 3.
        for (size_t i = 0; i < which.size(); i++) {
            EXPECT_EQ(d.frames[i].delay, delay) << "frame " << i;
            EXPECT_EQ(d.frames[i].image.width, images[which[i]].width);
            EXPECT_EQ(d.frames[i].image.height, images[which[i]].height);
            // Comparing inside EXPECT_TRUE keeps a failure to one line, where EXPECT_EQ would
            // print pixel data.
            EXPECT_TRUE(d.frames[i].image.rgb == images[which[i]].rgb)
                << "pixels of animation frame " << i << " differ from stored frame " << which[i];
        }
    }
};

TEST_F(Animate, DecodesIntoTheStoredFramesInLedgerOrder)
{
    // Seven frames go past the five colour counts, so neighbouring frames differ in table size and
    // the cycle starts again within one animation.
    store_frames(7, 97, 61);
    tool_result r = animate({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote animation.gif: 7 frames of 97x61, 4/100 s each\n");
    EXPECT_EQ(r.err, "");
    expect_animation("animation.gif", {0, 1, 2, 3, 4, 5, 6}, 4);
    // The exact listing also shows that no temporary file stays beside the output.
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"animation.gif", "frames"}));
}

// The same with frames from the client's own encoder, whose colour tables
// are one size larger than the colours need whenever their number is a
// power of two.
TEST_F(Animate, ClientEncodedFrames)
{
    // Five of these six counts are powers of two; 13 is the one that is not.
    static const int colours[] = {1, 4, 13, 256, 2, 8};
    std::string ledger;
    for (int i = 0; i < 6; i++) {
        images.push_back(pattern_image(70, 50, colours[i], i));
        FILE *out = fopen((dir + "/" + frame_name(i)).c_str(), "wb");
        ASSERT_TRUE(out);
        lzw_compress(out, images.back().rgb.data(), 70, 50);
        // The encoder writes through a buffered stream, so the close must come before the program
        // reads the file, and its result tells whether the last bytes were written.
        ASSERT_EQ(fclose(out), 0);
        ledger += (char)254;
    }
    ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
    tool_result r = animate({});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_animation("animation.gif", {0, 1, 2, 3, 4, 5}, 4);
}

TEST_F(Animate, DelayFromTheOptions)
{
    store_frames(2, 8, 8);
    // A rate becomes a delay of 100 / fps hundredths of a second, rounded to nearest: 30 gives
    // 3.33 and so 3, 60 gives 1.67 and so 2, where cutting off would give 1. The rows also cover
    // the long, short and "=" spellings.
    struct row {
        std::vector<std::string> args;
        int delay;
    } rows[] = {
        {{"--fps", "10", "a.gif"}, 10},
        {{"-r", "30", "a.gif"}, 3},
        {{"--fps=60", "a.gif"}, 2},
        {{"--fps", "100", "a.gif"}, 1},
        {{"--delay", "250", "a.gif"}, 250},
        {{"-d", "7", "a.gif"}, 7},
    };
    for (const row &w : rows) {
        tool_result r = animate(w.args);
        ASSERT_EQ(r.status, 0) << w.args[0] << ": " << r.err;
        // Each row writes a.gif over the one before, so the differing delays also show that an
        // existing regular file is replaced.
        expect_animation("a.gif", {0, 1}, w.delay);
    }
}

TEST_F(Animate, FramesFromAnotherDirectory)
{
    store_frames(3, 16, 9);
    // After the rename there is no frames directory left, so the run can succeed only by following
    // the option.
    ASSERT_EQ(rename((dir + "/frames").c_str(), (dir + "/elsewhere").c_str()), 0);
    tool_result r = animate({"--frames", "elsewhere", "out.gif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote out.gif: 3 frames of 16x9, 4/100 s each\n");
    expect_animation("out.gif", {0, 1, 2}, 4);
}

// Each row damages frame 2 of 5. By default the run stops with one line
// naming the frame and the fault, and the old animation stays as it was;
// with --skip the other four frames make the animation.
TEST_F(Animate, DamagedFrames)
{
    store_frames(5, 40, 30);
    const std::string path = dir + "/" + frame_name(2);
    // Each damaged version starts from a copy of these sound bytes, so a row carries just its own
    // fault.
    const std::string good = read_file(path);
    const std::string prefix = "zorvik_animate: frame 2: ";
    const std::string file = "frames/frame00002.gif: ";
    // Frame 2 has 9 colours: a table of 16 entries, 48 bytes.
    size_t last = 0;
    // Starts at the first sub-block's length byte, 72: 13 bytes of header and screen, 48 of table,
    // 10 of image descriptor, 1 of code size. Each step passes the length byte and its data, so a
    // length of 255 leads from 72 to 328, and a zero length ends the chain with `last` on the
    // final block that holds data. The unsigned cast matters: 255 read as -1 would make the step 0
    // and the loop endless.
    for (size_t p = 13 + 48 + 10 + 1; good[p] != 0; p += 1 + (unsigned char)good[p])
        last = p;
    std::string long_block = good;
    long_block[last] = (char)0xFF;   // the last sub-block claims more than is left
    std::string huge_table = good;
    // The low three bits of byte 10 give the table size as 2^(bits + 1) entries. Setting them to 7
    // claims 256 entries, or 768 bytes, more than this small file has left.
    huge_table[10] = (char)(huge_table[10] | 7);
    // Its image data: the LZW minimum code size 4 at byte 71, then the
    // sub-blocks.
    const size_t code_size = 13 + 48 + 10;
    // Returns a copy with one byte replaced and leaves `good` as it was, so the rows do not build
    // on each other.
    auto changed = [&](size_t at, int value) {
        std::string s = good;
        s[at] = (char)value;
        return s;
    };
    // The image at 100,100 of a 320x240 screen: the frame before would
    // show through all around it.
    std::string inset = good;
    // Bytes 6 to 9 are the screen's width and height, low byte first: 0x0140 is 320 and 0x00F0 is
    // 240. The image descriptor begins at 61 with its separator, so 62 and 64 are the low bytes of
    // the image's left and top.
    const unsigned char inset_bytes[][2] = {{6, 0x40}, {7, 1}, {8, 0xF0}, {9, 0},
                                            {13 + 48 + 1, 100}, {13 + 48 + 3, 100}};
    for (const auto &b : inset_bytes)
        inset[b[0]] = (char)b[1];
    // Sets the width and height of both the screen (bytes 6 to 9) and the image (66 to 69) to
    // 65535. Their product, 4294836225, is too large for a signed 32-bit number, while the data
    // still holds 1200 pixels.
    std::string huge_image = changed(6, 0xFF);
    for (size_t at : {7, 8, 9, 13 + 48 + 5, 13 + 48 + 6, 13 + 48 + 7, 13 + 48 + 8})
        huge_image[at] = (char)0xFF;

    struct row {
        const char *what;
        std::string contents;   // empty: the file is removed
        int ledger;             // the ledger byte of frame 2
        // Matched as the beginning of the message, so a row may stop early, as "pixel value" does.
        std::string error;
    } rows[] = {
        {"cut in the header", good.substr(0, 10), 254, file + "truncated in the header (10 bytes)"},
        {"cut in the colour table", good.substr(0, 30), 254,
         file + "global colour table of 16 entries does not fit in the file"},
        {"cut in the image data", good.substr(0, good.size() / 2), 254,
         file + "sub-block chain runs off the end of the file"},
        {"cut before the trailer", good.substr(0, good.size() - 1), 254,
         file + "truncated: no trailer after the image data"},
        {"wrong signature", "GIF89a" + good.substr(6), 254, file + "wrong signature: not a GIF87a file"},
        {"sub-block off the end", long_block, 254, file + "sub-block chain runs off the end of the file"},
        {"colour table too large", huge_table, 254,
         file + "global colour table of 256 entries does not fit in the file"},
        {"code size 4 made 3", changed(code_size, 3), 254,
         file + "image data ends after 11 of 1200 pixels"},
        {"code size 4 made 8", changed(code_size, 8), 254, file + "pixel value"},
        {"a data byte flipped", changed(code_size + 40, ~good[code_size + 40]), 254,
         file + "image data holds more than its 1200 pixels"},
        {"65535x65535 over 40x30 pixels", huge_image, 254,
         file + "image data ends after 1200 of 4294836225 pixels"},
        {"image inside a larger screen", inset, 254,
         file + "image of 40x30 at 100,100 does not cover the 320x240 screen"},
        {"missing file", "", 254, file + "No such file or directory"},
        {"other size", giflib_frame(pattern_image(41, 30, 13, 2)), 254,
         file + "41x30, unlike the 40x30 of frame 0"},
        {"open", good, 255, "not done (open)"},
        {"held", good, 3, "not done (held by line 3)"},
    };
    // Not a GIF at all: it is only compared byte for byte after the failed run.
    const std::string old = "the animation of an earlier run";
    // Every row sets the frame file, the ledger byte and the old animation again, so nothing
    // carries over, even from the row that removes the file.
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        if (w.contents.empty())
            unlink(path.c_str());
        else
            ASSERT_EQ(write_file(path, w.contents), 0);
        set_ledger_byte(2, w.ledger);
        ASSERT_EQ(write_file(dir + "/animation.gif", old), 0);

        tool_result r = animate({});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind(prefix + w.error, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(read_file(dir + "/animation.gif"), old);
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"animation.gif", "frames"}));

        // With --skip the same fault is a notice on standard error and the run counts as a
        // success. The output has another name, so the old animation is not involved.
        r = animate({"--skip", "new.gif"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "wrote new.gif: 4 frames of 40x30, 4/100 s each\nskipped 1 of 5 frames\n");
        EXPECT_EQ(r.err.rfind("zorvik_animate: skipping frame 2: " + w.error, 0), 0u) << r.err;
        expect_animation("new.gif", {0, 1, 3, 4}, 4);
        // Left in place, new.gif would break the next row's check of the directory listing.
        unlink((dir + "/new.gif").c_str());
    }
}

// A file of each kind that is not a regular one, made in the test's own
// directory: a named pipe, a socket, a directory, a link to the pipe and,
// where the test may make device nodes, a character device. The names made.
static std::set<std::string> make_special_files(const std::string &dir)
{
    // A kind that cannot be made is left out of the set instead of failing here; the caller
    // decides which ones it needs.
    std::set<std::string> made;
    if (mkfifo((dir + "/fifo").c_str(), 0644) == 0)
        made.insert("fifo");
    // The target is relative to the link's own directory, so it finds the pipe whatever the
    // working directory.
    if (symlink("fifo", (dir + "/fifo-link").c_str()) == 0)
        made.insert("fifo-link");
    if (mkdir((dir + "/subdir").c_str(), 0755) == 0)
        made.insert("subdir");
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The path field of a socket address is short and snprintf cuts what does not fit, so the
    // directory's path must stay short for the socket to land inside it.
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/sock", dir.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof sa) == 0)
        made.insert("sock");
    // Closing the descriptor does not remove the name that bind created, so the socket file stays
    // for the test.
    if (fd >= 0)
        close(fd);
    // Only root outside a user namespace may do this; elsewhere the row
    // is left out.
    if (mknod((dir + "/null-device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        made.insert("null-device");
    return made;
}

// Uses lstat so that a link counts as a link: if the program put a regular file in place of
// fifo-link, the type would change. A missing file gives 0, which differs from each real type.
static mode_t file_type(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// An output that is one of the inputs, by any name, or an existing file
// that is not a regular one, is refused before anything is written, --skip
// or not: the ledger, every frame and the special file stay as they were,
// and no temporary file is left behind.
TEST_F(Animate, OutputThatIsAnInput)
{
    store_frames(4, 12, 8);
    set_ledger_byte(3, 255);   // frame 3 is open: its file is still an input
    ASSERT_EQ(symlink("frames/frame00002.gif", (dir + "/link.gif").c_str()), 0);
    ASSERT_EQ(symlink("frames/frames.dat", (dir + "/ledger-link").c_str()), 0);
    // A hard link has a name of its own and no target to resolve, so it can be recognised as frame
    // 0 only by the identity of the file.
    ASSERT_EQ(link((dir + "/frames/frame00000.gif").c_str(), (dir + "/hard.gif").c_str()), 0);
    const std::set<std::string> special = make_special_files(dir);
    // null-device is not in this list because making it takes rights the test may lack.
    for (const char *needed : {"fifo", "fifo-link", "subdir", "sock"})
        ASSERT_EQ(special.count(needed), 1u) << "cannot make " << needed;
    std::set<std::string> all = {"frames", "link.gif", "ledger-link", "hard.gif"};
    all.insert(special.begin(), special.end());
    // The types are recorded before the first run, to be compared after each one.
    std::vector<std::pair<std::string, mode_t>> types;
    for (const std::string &f : special)
        types.push_back({f, file_type(dir + "/" + f)});
    std::vector<std::string> inputs = {"frames/frames.dat"};
    for (int i = 0; i < 4; i++)
        inputs.push_back(frame_name(i));
    std::vector<std::string> before;
    for (const std::string &f : inputs)
        before.push_back(read_file(dir + "/" + f));

    const std::string never = ", which is never written over\n";
    // The message gives the output as it was typed, then the input it turned out to be:
    // frames/../frames/frame00003.gif is reported as frame 3.
    struct row {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"frames/frames.dat"},
         "zorvik_animate: frames/frames.dat: is the ledger frames/frames.dat" + never},
        {{"ledger-link"}, "zorvik_animate: ledger-link: is the ledger frames/frames.dat" + never},
        {{"--frames", "./frames", "frames/frames.dat"},
         "zorvik_animate: frames/frames.dat: is the ledger ./frames/frames.dat" + never},
        {{"frames/frame00001.gif"},
         "zorvik_animate: frames/frame00001.gif: is frame 1 (frames/frame00001.gif)" + never},
        {{"link.gif"}, "zorvik_animate: link.gif: is frame 2 (frames/frame00002.gif)" + never},
        {{"hard.gif"}, "zorvik_animate: hard.gif: is frame 0 (frames/frame00000.gif)" + never},
        {{"--skip", "frames/../frames/frame00003.gif"},
         "zorvik_animate: frames/../frames/frame00003.gif: is frame 3 (frames/frame00003.gif)" +
             never},
        {{"fifo"}, "zorvik_animate: fifo: is not a regular file" + never},
        {{"--skip", "fifo-link"}, "zorvik_animate: fifo-link: is not a regular file" + never},
        {{"sock"}, "zorvik_animate: sock: is not a regular file" + never},
        {{"subdir"}, "zorvik_animate: subdir: is not a regular file" + never},
        {{"null-device"}, "zorvik_animate: null-device: is not a regular file" + never},
    };
    for (const row &w : rows) {
        // Each row puts the output name last, so back() is the file under test.
        if (w.args.back() == "null-device" && !special.count("null-device"))
            continue;
        SCOPED_TRACE(w.args.back());
        tool_result r = animate(w.args);
        // Opening a pipe for writing with no reader can block; such a run would be killed after 10
        // seconds and show here as -1.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, w.err);
        for (size_t i = 0; i < inputs.size(); i++)
            EXPECT_EQ(read_file(dir + "/" + inputs[i]), before[i]) << inputs[i];
        for (const auto &t : types)
            EXPECT_EQ(file_type(dir + "/" + t.first), t.second) << t.first << " was replaced";
        EXPECT_EQ(files_in(dir), all);
        // Four frames and the ledger; a sixth name would be a leftover temporary file.
        EXPECT_EQ(files_in(dir + "/frames").size(), 5u);
    }
}

// A named pipe with no writer, a device that never ends, and a ledger
// longer than any plan: each is refused at once, in place of a ledger or
// of a frame.
TEST_F(Animate, InputsThatAreNotRegularFiles)
{
    store_frames(3, 12, 8);
    // The sound contents of both files that the rows replace, put back at the end of each round.
    const std::string ledger = read_file(dir + "/frames/frames.dat");
    const std::string frame = read_file(dir + "/" + frame_name(1));
    enum what { fifo, dev_zero, sparse };
    struct row {
        const char *name;
        std::string path;   // replaced by the special file
        what kind;
        std::string err;
    } rows[] = {
        {"ledger a fifo", "frames/frames.dat", fifo,
         "zorvik_animate: frames/frames.dat: cannot open the ledger: not a regular file\n"},
        {"ledger /dev/zero", "frames/frames.dat", dev_zero,
         "zorvik_animate: frames/frames.dat: cannot open the ledger: not a regular file\n"},
        {"ledger of 2^31 bytes", "frames/frames.dat", sparse,
         "zorvik_animate: frames/frames.dat: longer than any ledger: more than 2147483647 frames\n"},
        {"frame a fifo", frame_name(1), fifo,
         "zorvik_animate: frame 1: frames/frame00001.gif: not a regular file\n"},
        {"frame /dev/zero", frame_name(1), dev_zero,
         "zorvik_animate: frame 1: frames/frame00001.gif: not a regular file\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        const std::string path = dir + "/" + w.path;
        // mkfifo and symlink fail when the name already exists, so the regular file goes first.
        unlink(path.c_str());
        if (w.kind == fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else if (w.kind == dev_zero)
            ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
        else {
            // truncate does not create a file, so an empty one is written first.
            ASSERT_EQ(write_file(path, ""), 0);
            // 2^31 is 2147483648, one more than the largest 32-bit int. The file is extended
            // without writing data, so it need not take up that much disk.
            ASSERT_EQ(truncate(path.c_str(), 1L << 31), 0);
        }
        tool_result r = animate({});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames"}));
        // The special file must go before the restore: write_file would otherwise block on the
        // pipe, or write through the link into /dev/zero.
        unlink(path.c_str());
        // Both files are written back whichever one the row replaced, which keeps the rows
        // independent.
        ASSERT_EQ(write_file(dir + "/frames/frames.dat", ledger), 0);
        ASSERT_EQ(write_file(dir + "/" + frame_name(1), frame), 0);
    }
}

TEST_F(Animate, FirstFrameSkippedSetsTheScreenFromTheNext)
{
    store_frames(3, 20, 10);
    // 255 marks frame 0 as open, so the first frame that reaches the animation is stored frame 1.
    set_ledger_byte(0, 255);
    tool_result r = animate({"-s"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote animation.gif: 2 frames of 20x10, 4/100 s each\nskipped 1 of 3 frames\n");
    expect_animation("animation.gif", {1, 2}, 4);
}

TEST_F(Animate, NothingToAnimate)
{
    // No frames are stored here; each row supplies just a ledger. The last row pairs an empty
    // ledger with an output that cannot be created, and the output's error is the one expected, so
    // that failure is reported first.
    struct row {
        const char *what;
        const char *ledger;   // nullptr: no ledger
        std::vector<std::string> args;
        std::string error;
    } rows[] = {
        {"no ledger", nullptr, {},
         "zorvik_animate: frames/frames.dat: cannot open the ledger: No such file or directory\n"},
        {"empty ledger", "", {},
         "zorvik_animate: frames/frames.dat: the ledger is empty: it holds no frames\n"},
        {"every frame skipped", "\xff\xff", {"--skip"},
         "zorvik_animate: skipping frame 0: not done (open)\n"
         "zorvik_animate: skipping frame 1: not done (open)\n"
         "zorvik_animate: no frame to animate: all 2 were left out\n"},
        {"output directory missing", "", {"no/such/dir/a.gif"},
         "zorvik_animate: no/such/dir/a.gif: cannot create: No such file or directory\n"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        // Clears the previous row's ledger; the result is ignored because there may be none.
        unlink((dir + "/frames/frames.dat").c_str());
        if (w.ledger) {
            // The text ends at its first zero byte, so a row cannot hold a ledger with a byte of
            // 0. "\xff\xff" is two open frames.
            ASSERT_EQ(write_file(dir + "/frames/frames.dat", w.ledger), 0);
        }
        tool_result r = animate(w.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, w.error);
        EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames"}));
    }
}

TEST_F(Animate, CommandLine)
{
    // Mistakes on the command line end with status 2, while a run that fails on its files ends
    // with 1. The numeric rows try a value just outside each range, trailing letters after a
    // number, and a missing value, where the message has no value to quote.
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    } rows[] = {
        {{"--fps", "0"}, 2, "zorvik_animate: --fps needs a number from 1 to 100: 0 (try --help)\n"},
        {{"--fps", "12x"}, 2, "zorvik_animate: --fps needs a number from 1 to 100: 12x (try --help)\n"},
        {{"--delay", "65536"}, 2,
         "zorvik_animate: --delay needs a number from 1 to 65535: 65536 (try --help)\n"},
        {{"--delay"}, 2, "zorvik_animate: --delay needs a number from 1 to 65535 (try --help)\n"},
        {{"--loud"}, 2, "zorvik_animate: unknown option: --loud (try --help)\n"},
        {{"a.gif", "b.gif"}, 2, "zorvik_animate: more than one output given: b.gif (try --help)\n"},
    };
    for (const row &w : rows) {
        tool_result r = animate(w.args);
        EXPECT_EQ(r.status, w.status) << w.args[0];
        // There is no ledger in this test, so the exact match also shows that the options are
        // refused before a missing ledger is reported.
        EXPECT_EQ(r.err, w.err);
        EXPECT_EQ(r.out, "");
    }
    tool_result help = animate({"--help"});
    EXPECT_EQ(help.status, 0);
    // Only the first line of the help is fixed, so the rest can change without touching the test.
    EXPECT_EQ(help.out.rfind("Usage: zorvik_animate [OPTIONS] [OUTPUT]\n", 0), 0u);
    EXPECT_EQ(files_in(dir), (std::set<std::string>{"frames"}));
}
