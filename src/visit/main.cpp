// The program's entry: kvarn [INSTALL | UNINSTALL | LOCAL | node].
int main() { return 0; }
