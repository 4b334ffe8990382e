#include "zorvik_server.h"

void dispatch_command(int line, const char *word)
{
    (void)line;
    (void)word;
}

void receive_upload(int line)
{
    (void)line;
}
