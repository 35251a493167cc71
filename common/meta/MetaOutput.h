#pragma once

// The record readers and writers report through the global UIGateway. These
// forward a formatted line to it and do nothing while no interface is installed
// (early start-up, tools and tests that read records without a console).
void metaPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void metaVerbosePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void metaPrintFlush(const char* format, ...) __attribute__((format(printf, 1, 2)));
void metaPrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
