// A program that holds none of the layers the link check looks for.
int main() { return 0; }
