// The record of frame checks beside the ledger, "frames/frames.verify": one
// text line per event, appended and synced in the server's rounds before
// the ledger bytes they explain, so that a restart knows which frames wait
// for a second render, who uploaded each frame and which addresses are
// barred. The server writes it; the tools read it to count.
//
//   u N ADDR LINE   ADDR (on line LINE) uploaded frame N, and it was kept;
//                   of a frame not waiting, only the latest upload counts
//   w N             frame N waits for a check: its first file stays
//   s N             the check of N differed: its second file is kept too
//   v N             the check agreed: N is done and verified
//   k N WHICH       a third render agreed with upload WHICH (1 or 2) of N:
//                   that one's bytes are N's file, N is done and verified
//   b ADDR          ADDR lost a check: no more frames for it
//   o N             N is open again: every upload of it so far is dropped
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#define VERIFY_LOG_NAME "frames.verify"

enum verify_frame_state {
    VFRAME_PLAIN,     // uploaded once, not picked: done as any frame
    VFRAME_WAITING,   // first file kept, waiting for a second render
    VFRAME_DIFFERED,  // two files differ, waiting for a third render
    VFRAME_VERIFIED,  // two renders agreed
};

struct verify_upload {
    std::string address;
    int line;
};

struct verify_frame {
    verify_frame_state state = VFRAME_PLAIN;
    std::vector<verify_upload> uploads;  // since the frame was last opened
};

struct verify_log {
    std::map<int, verify_frame> frames;  // every frame with an upload since last opened
    std::set<std::string> barred;
    std::set<int> opened;               // frames whose latest record is "o"
    std::set<std::string> checked;      // addresses one of whose uploads was picked or was a check
    long whole_bytes = 0;               // length of the log up to its last whole line
};

// Applies one line (without its line feed); 0, or -1 for a line that is not
// a record, which changes nothing.
int verify_log_apply(verify_log *v, const char *line);
// Applies every whole line of `text`; a last line cut short by a crash is
// left out of whole_bytes. Returns the number of lines that were not records.
int verify_log_replay(verify_log *v, const std::string &text);
// Frames verified, and frames waiting for a check.
int verify_log_count(const verify_log *v, verify_frame_state a, verify_frame_state b);
