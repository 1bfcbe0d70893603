namespace tolven_studio_lib {
int run() { return 0; }
}  // namespace tolven_studio_lib
