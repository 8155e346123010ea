// Errors of the SIP layer's set-up code.
//
// They form a family of their own, apart from the ESL_Exception tree. An error is
// thrown as a pointer to a newly allocated object; the handler that catches it owns
// it and deletes it through the virtual destructor:
//   try { ... throw new TSipError(__FILE__, __LINE__, "Failed to build profile"); }
//   catch (TSipError* e) { log(e->GetMessage()); delete e; }
#pragma once

#include <cstdint>

class TSipError {
public:
    // Copies file and message when they are not null; a null stays null.
    TSipError(const char* file, int32_t line, const char* message);
    virtual ~TSipError();

    TSipError(const TSipError&) = delete;
    TSipError& operator=(const TSipError&) = delete;

    // Kept for symmetry with the stack's error classes; writes nothing.
    virtual void Print();

    // The description, or null when none was given.
    const char* GetMessage() const { return message_; }
    const char* GetFile() const { return file_; }
    int32_t GetLine() const { return line_; }

private:
    char* file_;
    int32_t line_;
    char* message_;
};

// An error with a code of the SIP stack.
class TStackError : public TSipError {
public:
    TStackError(const char* file, int32_t line, const char* message, int32_t code);
    ~TStackError() override;
    void Print() override;
    int32_t GetCode() const { return code_; }

private:
    int32_t code_;
};

// An error with a code of the stack's user-agent layer.
class TSdfError : public TSipError {
public:
    TSdfError(const char* file, int32_t line, const char* message, int32_t code);
    ~TSdfError() override;
    void Print() override;
    int32_t GetCode() const { return code_; }

private:
    int32_t code_;
};
