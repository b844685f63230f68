cmake_minimum_required(VERSION 3.16)
file(WRITE ${OUTPUT} "// generated placeholder\n")
