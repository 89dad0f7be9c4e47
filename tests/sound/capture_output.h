// Catches whatever the process writes on stdout and stderr, so a test can
// show that the library wrote nothing there.
#ifndef TAMBRO_TESTS_SOUND_CAPTURE_OUTPUT_H
#define TAMBRO_TESTS_SOUND_CAPTURE_OUTPUT_H

#include <stdio.h>
#include <unistd.h>

#include <string>

class CapturedOutput {
public:
    void start() {
        fflush(stdout);
        fflush(stderr);
        file_ = tmpfile();
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        dup2(fileno(file_), 1);
        dup2(fileno(file_), 2);
    }

    // Puts stdout and stderr back and returns what was written meanwhile.
    std::string stop() {
        if (file_ == nullptr) return {};
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        std::string text;
        rewind(file_);
        for (int c; (c = fgetc(file_)) != EOF;) text += static_cast<char>(c);
        fclose(file_);
        file_ = nullptr;
        return text;
    }

    // A test that ends early (a failed ASSERT) still shows what was caught,
    // its own failure messages among it.
    ~CapturedOutput() {
        const std::string text = stop();
        if (!text.empty()) fputs(text.c_str(), stdout);
    }

private:
    FILE *file_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

#endif
