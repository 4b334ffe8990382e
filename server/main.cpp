/*
 * Runs the server through server_main, whose return value becomes the exit status.
 */
#include "zorvik_server.h"

int main(int argc, char **argv)
{
    return server_main(argc, argv);
}
