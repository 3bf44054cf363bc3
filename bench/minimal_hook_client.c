/* The least a hook relay can do: read standard input, connect, send it wrapped in an
   envelope, read the reply until the broker closes. The yardstick for the real helper. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

int main(void) {
  static char input[65536];
  size_t length = 0;
  ssize_t n;
  while ((n = read(0, input + length, sizeof input - length)) > 0) length += (size_t)n;

  const char* base = getenv("XDG_DATA_HOME");
  if (!base) return 0;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s/dev.zembrol.Zembrol/run/zembrol.sock", base);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 0;

  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  static char envelope[65536 + 256];
  int head = snprintf(envelope, 256, "{\"version\":1,\"kind\":\"event\",\"nonce\":\"%d-%ld-%ld\",\"payload\":",
                      (int)getpid(), (long)now.tv_sec, (long)now.tv_nsec);
  memcpy(envelope + head, input, length);
  envelope[head + length] = '}';
  send(fd, envelope, (size_t)head + length + 1, MSG_NOSIGNAL);

  static char reply[65536];
  while (recv(fd, reply, sizeof reply, 0) > 0) {
  }
  close(fd);
  return 0;
}
