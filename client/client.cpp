#include "zorvik_client.h"

char myString[513];
int lptr;
int lr;
int ptr;

int client_main(int, char **) { return 1; }
int read_buffer(int, char *buf) { buf[0] = 0; return -1; }
int send_request(int, const char *) { return -1; }
int parse_params(char *, calc_params *) { return 0; }
