package main

import (
	"fmt"
	"strings"
)

// Greeter says hello.
type Greeter struct{ Name string }

func (g Greeter) Hello(times int) string {
	var b strings.Builder
	for i := 0; i < times; i++ {
		fmt.Fprintf(&b, "hello, %s ü\n", g.Name)
	}
	return b.String()
}
