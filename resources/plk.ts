<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl_PL" sourcelanguage="en_US">
<context>
    <name>global</name>
    <message>
        <source>%1 is initializing...</source>
        <translation>Trwa inicjalizacja %1...</translation>
    </message>
    <message>
        <source>%1 is ready.</source>
        <translation>%1 jest gotowy.</translation>
    </message>
    <message>
        <source>Tarnwell Client</source>
        <translation>Tarnwell Client</translation>
    </message>
</context>
</TS>
