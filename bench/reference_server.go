// Reference server for bench/run: the agent's benchmarked answers served by Go's net/http, so the
// agent's CPU time per answer can be set beside a common, well-tuned HTTP stack. Standard library only.
//
//	reference_server -listen 127.0.0.1:PORT -health-check BODY -can-open BODY [-header 'Name: value']...
//
// "/health-check" and "/can-open" answer 200 with their JSON body; every other target answers 404
// with the agent's plain-text catch-all body, which names the target. Every answer carries the
// headers given with -header, so the three servers send answers of about the same size.
package main

import (
	"flag"
	"fmt"
	"log"
	"net/http"
	"strconv"
	"strings"
)

type headerList [][2]string

func (h *headerList) String() string { return fmt.Sprint(*h) }

func (h *headerList) Set(line string) error {
	name, value, found := strings.Cut(line, ":")
	if !found || strings.TrimSpace(name) == "" {
		return fmt.Errorf("want 'Name: value', got %q", line)
	}
	*h = append(*h, [2]string{strings.TrimSpace(name), strings.TrimSpace(value)})
	return nil
}

func main() {
	listen := flag.String("listen", "", "address to listen on, e.g. 127.0.0.1:8080")
	healthCheck := flag.String("health-check", "", "body of the /health-check answer")
	canOpen := flag.String("can-open", "", "body of the /can-open answer")
	var headers headerList
	flag.Var(&headers, "header", "'Name: value' added to every answer (repeatable)")
	flag.Parse()
	if *listen == "" || *healthCheck == "" || *canOpen == "" || flag.NArg() != 0 {
		flag.Usage()
		log.Fatal("-listen, -health-check and -can-open are required; no other arguments")
	}

	answer := func(w http.ResponseWriter, status int, contentType, body string) {
		h := w.Header()
		for _, kv := range headers {
			h.Set(kv[0], kv[1])
		}
		h.Set("Content-Type", contentType)
		h.Set("Content-Length", strconv.Itoa(len(body)))
		w.WriteHeader(status)
		_, _ = w.Write([]byte(body))
	}
	handler := func(w http.ResponseWriter, r *http.Request) {
		switch r.URL.Path {
		case "/health-check":
			answer(w, http.StatusOK, "application/json", *healthCheck)
		case "/can-open":
			answer(w, http.StatusOK, "application/json", *canOpen)
		default:
			answer(w, http.StatusNotFound, "text/plain; charset=utf-8", "404 Not Found ("+r.RequestURI+")")
		}
	}
	log.Fatal(http.ListenAndServe(*listen, http.HandlerFunc(handler)))
}
