#include <cstdio>

int main() {
  std::puts("Kelto");
  return 0;
}
