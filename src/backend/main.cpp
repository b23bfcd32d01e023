#include <cstdio>

int main() {
  std::fputs("Error: korvo-backend is not built yet\n", stderr);
  return 1;
}
