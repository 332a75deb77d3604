// quorvane: the desktop program.
namespace qvshell {
int run(int argc, char** argv);
}

int main(int argc, char** argv) { return qvshell::run(argc, argv); }
