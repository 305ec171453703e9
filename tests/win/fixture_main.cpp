// A program that does nothing, carrying PelmoraUpdate.exe's resources: the signing fixtures
// are made from it, and it shows that the resources build into a real executable.
int main() { return 0; }
