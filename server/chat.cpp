#include "zorvik_server.h"

#include <chrono>
#include <thread>

// Placeholder until line input exists: a worker that only waits.
void chat(int k)
{
    (void)k;
    for (;;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

int buffered_read(int line)
{
    (void)line;
    return 0;
}
