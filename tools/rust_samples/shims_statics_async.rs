// Compiler-generated shims (drop_in_place, Clone for closures, FnOnce
// vtable shims, reify shims for #[track_caller]), statics and thread locals,
// items nested in functions and blocks, anonymous consts, default trait
// methods, `impl Trait`, async functions and async blocks.
#![allow(dead_code, clippy::all)]

use std::cell::RefCell;
use std::future::Future;
use std::hint::black_box;
use std::pin::Pin;
use std::rc::Rc;
use std::sync::atomic::{AtomicUsize, Ordering};
use std::sync::{Arc, Mutex};
use std::task::{Context, Poll, Waker};

pub static COUNTER: AtomicUsize = AtomicUsize::new(0);
pub static NAMES: Mutex<Vec<String>> = Mutex::new(Vec::new());
static mut RAW: [u8; 4] = [1, 2, 3, 4];

thread_local! {
    pub static LOCAL: RefCell<Vec<u32>> = RefCell::new(Vec::new());
    static CONST_LOCAL: u64 = const { 7 };
}

pub struct Noisy {
    pub name: String,
}

impl Drop for Noisy {
    #[inline(never)]
    fn drop(&mut self) {
        COUNTER.fetch_add(black_box(self.name.len()), Ordering::Relaxed);
    }
}

pub enum Tree<T> {
    Leaf(T),
    Node(Box<Tree<T>>, Box<Tree<T>>),
}

impl<T: Copy + std::ops::Add<Output = T>> Tree<T> {
    #[inline(never)]
    pub fn sum(&self) -> T {
        match self {
            Tree::Leaf(t) => *t,
            Tree::Node(a, b) => a.sum() + b.sum(),
        }
    }
}

pub trait Greeter {
    fn name(&self) -> String;
    #[inline(never)]
    fn greet(&self) -> String {
        black_box(format!("hello {}", self.name()))
    }
    #[inline(never)]
    fn greet_with<T: std::fmt::Display>(&self, t: T) -> String
    where
        Self: Sized,
    {
        black_box(format!("{} {}", self.name(), t))
    }
}

impl Greeter for Noisy {
    fn name(&self) -> String {
        self.name.clone()
    }
}

impl<T: Greeter> Greeter for Vec<T> {
    fn name(&self) -> String {
        self.iter().map(|g| g.name()).collect()
    }
}

#[inline(never)]
pub fn counted() -> usize {
    static HIDDEN: AtomicUsize = AtomicUsize::new(1);
    HIDDEN.fetch_add(1, Ordering::Relaxed)
}

#[inline(never)]
pub fn counted_too() -> usize {
    static HIDDEN: AtomicUsize = AtomicUsize::new(2);
    HIDDEN.fetch_add(1, Ordering::Relaxed)
}

#[inline(never)]
pub fn generic_static<T>() -> usize {
    static SEEN: AtomicUsize = AtomicUsize::new(0);
    SEEN.fetch_add(std::mem::size_of::<T>(), Ordering::Relaxed)
}

#[inline(never)]
pub fn nested_items() -> u32 {
    fn helper() -> u32 {
        black_box(1)
    }
    struct Local(u32);
    impl Local {
        #[inline(never)]
        fn get(&self) -> u32 {
            black_box(self.0)
        }
    }
    let a = {
        fn helper() -> u32 {
            black_box(2)
        }
        helper()
    };
    let b = {
        fn helper() -> u32 {
            black_box(3)
        }
        helper()
    };
    helper() + a + b + Local(4).get()
}

const _: () = {
    pub struct Hidden;

    impl Greeter for Hidden {
        #[inline(never)]
        fn name(&self) -> String {
            black_box(String::from("hidden"))
        }
    }

    impl Noisy {
        #[inline(never)]
        pub fn hidden() -> Box<dyn Greeter> {
            Box::new(Hidden)
        }
    }
};

pub const DOUBLER: fn(u32) -> u32 = |x| x * 2;

#[track_caller]
#[inline(never)]
pub fn where_am_i() -> u32 {
    black_box(std::panic::Location::caller().line())
}

#[inline(never)]
pub fn evens(limit: u32) -> impl Iterator<Item = u32> + Clone {
    (0..limit).filter(|x| x % 2 == 0)
}

#[inline(never)]
pub fn boxed_once(s: String) -> Box<dyn FnOnce() -> usize> {
    Box::new(move || black_box(s.len()))
}

#[inline(never)]
pub fn shared(v: u8) -> (Rc<RefCell<Vec<u8>>>, Arc<Mutex<Option<Noisy>>>) {
    (Rc::new(RefCell::new(vec![v])), Arc::new(Mutex::new(None)))
}

#[inline(never)]
pub async fn add_async(a: u32, b: u32) -> u32 {
    black_box(a + b)
}

#[inline(never)]
pub async fn chained<T: Copy + Into<u32>>(t: T) -> u32 {
    let first = add_async(t.into(), 1).await;
    let block = async move { black_box(first * 2) };
    block.await + add_async(first, 2).await
}

pub struct Task(pub u8);

impl Task {
    #[inline(never)]
    pub async fn run(&self) -> u8 {
        black_box(self.0)
    }
}

#[inline(never)]
pub fn block_on<F: Future>(fut: F) -> F::Output {
    let mut fut = Box::pin(fut);
    let mut cx = Context::from_waker(Waker::noop());
    loop {
        if let Poll::Ready(v) = Pin::as_mut(&mut fut).poll(&mut cx) {
            return v;
        }
    }
}

pub fn main() {
    black_box(Noisy { name: "a".into() });
    black_box(vec![Noisy { name: "b".into() }, Noisy { name: "c".into() }].greet());
    black_box(Noisy { name: "d".into() }.greet_with(3u8));
    black_box(Noisy { name: "e".into() }.greet_with("str"));
    let t = Tree::Node(Box::new(Tree::Leaf(1i64)), Box::new(Tree::Leaf(2)));
    black_box(t.sum());
    black_box(Tree::Leaf(1.5f32).sum());
    black_box(counted() + counted_too() + generic_static::<u8>() + generic_static::<Noisy>());
    black_box(nested_items());
    black_box(Noisy::hidden().greet());
    black_box(DOUBLER(4));
    let f: fn() -> u32 = where_am_i;
    black_box(f() + where_am_i());
    let e = evens(10);
    black_box(e.clone().count() + e.sum::<u32>() as usize);
    black_box(boxed_once(String::from("xyz"))());
    let (r, a) = shared(3);
    r.borrow_mut().push(4);
    *a.lock().unwrap() = Some(Noisy { name: "f".into() });
    black_box((r, a));
    NAMES.lock().unwrap().push(String::from("n"));
    LOCAL.with(|l| l.borrow_mut().push(1));
    black_box(CONST_LOCAL.with(|c| *c));
    unsafe {
        black_box(RAW[black_box(1)]);
    }
    black_box(block_on(add_async(1, 2)));
    black_box(block_on(chained(3u8)));
    black_box(block_on(chained(4u16)));
    black_box(block_on(Task(9).run()));
    black_box(block_on(async { black_box(5u8) }));
    let c = move |x: u8| x + 1;
    let c2 = c.clone();
    black_box(c2(1));
    black_box([Some(Noisy { name: "g".into() }), None]);
    black_box((Noisy { name: "h".into() }, 1u8, vec![Noisy { name: "i".into() }]));
}
