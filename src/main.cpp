#include "shell/startup.hpp"

int main() { zentrova::shell::entry_point(); }
