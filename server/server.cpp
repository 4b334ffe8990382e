#include "zorvik_server.h"

user_rec **users;
user_rec nulluser;
std::mutex table_lock;
int sockfd = -1;
char welcome[256];
int welcomelen;

int server_main(int, char **) { return 1; }
int init(int, const struct sockaddr_in *) { return -1; }
void kill_user(int) {}
