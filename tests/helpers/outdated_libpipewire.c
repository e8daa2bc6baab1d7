/* A libpipewire-0.3.so.0 older than the functions tavrin calls: of them it has pw_init alone. */

void pw_init(int* argc, char** argv[]);

void pw_init(int* argc, char** argv[]) {
    (void)argc;
    (void)argv;
}
