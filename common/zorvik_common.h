// Facts the server, the client and the tools must agree on: where the ledger
// lives and what its bytes mean, how a frame's file is named, the port, and
// the largest frame any client will render. Constants only. The readers
// reader beside it is built into each program on its own: the programs
// depend on no shared library of theirs at run time.
#pragma once

// The ledger: one byte per frame, in frame order.
#define LEDGER_PATH "frames/frames.dat"
enum ledger_byte {
    // 0 .. LEDGER_LINES-1: the number of the line that holds the frame.
    LEDGER_LINES = 254,
    LEDGER_DONE = 254,
    LEDGER_OPEN = 255,
};
// A plan counts its frames in a 32-bit signed int, so no ledger the server
// writes holds more bytes than this; a longer file is not a ledger.
#define LEDGER_FRAMES_MAX 2147483647L

// Beside the ledger: the record of the plan that made it, which the server
// writes and zorvik_animate reads for the zoom between frames.
#define PLAN_RECORD_NAME "frames.plan"

// A frame's file under the frames directory, by frame number.
#define FRAME_DIR "frames"
#define FRAME_NAME_FORMAT "frame%05d.gif"
// The same for a plan of PNG frames.
#define FRAME_PNG_NAME_FORMAT "frame%05d.png"

// The server's port unless its command line names another.
#define ZORVIK_PORT 5555

// What a server whose connection table is full sends in place of its
// greeting, before it closes the connection (followed by CR LF).
#define FULL_NOTICE_LINE "Zorvik Server is full"

// The longest reply line a client reads, without its CR LF.
#define REPLY_LINE_MAX 512

// A GIF stores each side in 16 bits, and a render machine holds at most
// 2^28 pixels (1 GiB of colours) for one frame.
#define FRAME_SIDE_MAX 65535
#define FRAME_PIXELS_MAX (1L << 28)
