// Stand-in for the product's command-line tool. The installer starts it after a successful
// run (with -D); tests point BKMR_STANDIN_RECORD at a file to see how it was called.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* recordPath = std::getenv("BKMR_STANDIN_RECORD");
    if (recordPath != nullptr && recordPath[0] != '\0') {
        std::string line;
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                line += ' ';
            line += argv[i];
        }
        line += '\n';
        // Appending keeps the calls of several runs in order in one file.
        if (std::FILE* record = std::fopen(recordPath, "a")) {
            std::fwrite(line.data(), 1, line.size(), record);
            std::fclose(record);
        }
    }
    return 0;
}
